#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"

namespace CLI {
class App;
}

// What a command is made of, and the registry through which each command's source file adds
// itself. Used by the command files; the entry point only sees root.hpp.
namespace qel::cmd {

// How many positional arguments a command accepts, both ends included.
struct ArgRange {
  size_t min = 0;
  size_t max = 0;
};

// A fully built command: its parser node (name, help texts, flags bound to its option record),
// its argument rule and its run step. The run step receives the positional arguments only after
// they were checked against `args`; it owns (through its captures) the option record the flags
// write into.
struct Command {
  std::shared_ptr<CLI::App> app;
  ArgRange args;
  std::function<Result<void>(const std::vector<std::string>& args)> run;
};

// Builds a command; receives the root cancellation context, which the command hands to its
// long-running work.
using CommandFactory = Command (*)(const Context& ctx);

// Makes the parser node of a command.
//   use:        the use line, the command name first ("desc <domain>.<biz>.<project>")
//   short_help: shown in the root command's list of commands
//   long_help:  shown at the top of the command's own help
//   example:    lines of examples, each "  qel ...\n"
std::shared_ptr<CLI::App> NewCommandApp(std::string_view use, std::string_view short_help,
                                        std::string_view long_help, std::string_view example);

// The ordered list of command factories. Commands are kept in the fixed order clone, desc, info,
// list, pull, push, reset, search, show whatever order their files declare them in (static
// initialisation order across files is unspecified); a name outside that list is refused.
class CommandRegistry {
 public:
  struct Entry {
    std::string name;
    CommandFactory factory;
  };

  // Adds a factory. Returns false, and adds nothing, for an unknown or already declared name.
  bool Declare(std::string_view name, CommandFactory factory);
  // The declared factories in the fixed order.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The process-wide registry `all` that the root command is built from.
CommandRegistry& all();

// Appends a factory to `all`. Each command's source file calls it once from a namespace-scope
// initialiser; aborts the program on a name outside the fixed list or a second declaration, which
// are programming errors.
bool declareCommand(std::string_view name, CommandFactory factory);

}  // namespace qel::cmd
