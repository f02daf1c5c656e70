#include "qel/cmd/command.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "qel/cmd/help.hpp"

namespace qel::cmd {
namespace {

// The order in which commands appear in the root command, whatever order they are declared in.
constexpr std::array<std::string_view, 9> kCommandOrder = {
    "clone", "desc", "info", "list", "pull", "push", "reset", "search", "show",
};

size_t Rank(std::string_view name) {
  auto it = std::find(kCommandOrder.begin(), kCommandOrder.end(), name);
  return static_cast<size_t>(it - kCommandOrder.begin());
}

}  // namespace

std::shared_ptr<CLI::App> NewCommandApp(std::string_view use, std::string_view short_help,
                                        std::string_view long_help, std::string_view example) {
  std::string name(use.substr(0, use.find(' ')));
  auto app = std::make_shared<CLI::App>(std::string(short_help), name);
  ConfigureHelp(*app, std::string(use), std::string(long_help), std::string(example));
  return app;
}

bool CommandRegistry::Declare(std::string_view name, CommandFactory factory) {
  const size_t rank = Rank(name);
  if (rank == kCommandOrder.size() || factory == nullptr) {
    return false;
  }
  auto pos = entries_.begin();
  while (pos != entries_.end() && Rank(pos->name) < rank) {
    ++pos;
  }
  if (pos != entries_.end() && pos->name == name) {
    return false;
  }
  entries_.insert(pos, Entry{std::string(name), factory});
  return true;
}

CommandRegistry& all() {
  // Built on first use: command files declare themselves during static initialisation, possibly
  // before this file's own statics exist.
  static CommandRegistry registry;
  return registry;
}

bool declareCommand(std::string_view name, CommandFactory factory) {
  if (!all().Declare(name, factory)) {
    std::fprintf(stderr, "command %.*s declared twice or not a known command\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return true;
}

}  // namespace qel::cmd
