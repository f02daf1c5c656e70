#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/config/config.hpp"

namespace CLI {
class App;
}

// What a command is made of. Used by the command files; the entry point only sees root.hpp.
namespace qel::cmd {

// How many positional arguments a command accepts, both ends included.
struct ArgRange {
  size_t min = 0;
  size_t max = 0;
};

// A fully built command: its parser node (name, help texts, flags bound to its option record),
// its argument rule and its run step. The run step receives the loaded configuration (its own
// copy: a command may set its timeout) and the positional arguments, only after they were
// checked against `args`; it owns (through its captures) the option record the flags write into.
struct Command {
  std::shared_ptr<CLI::App> app;
  ArgRange args;
  std::function<Result<void>(config::Config config, const std::vector<std::string>& args)> run;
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

}  // namespace qel::cmd
