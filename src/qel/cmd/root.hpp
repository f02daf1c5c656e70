#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"

// The root command `qel`: global flags, version output, dispatch to the registered commands.
namespace qel::cmd {

class CommandRegistry;
CommandRegistry& all();

// The values of the persistent flags, bound for the life of a RootCommand.
struct GlobalOptions {
  std::string configFile;  // --config, -c
  bool verbose = false;    // --verbose
  bool color = false;      // --color
};

// A failed command line: the error to print and the path of the command it belongs to ("qel" when
// no command was found, else "qel <command>").
struct Failure {
  Error error;
  std::string commandPath;
};

class RootCommand {
 public:
  // Builds `qel` with its flags bound to `options` and adds every command of `registry`, in the
  // registry's order, each built with `ctx`. `options` and `registry` must outlive this object.
  RootCommand(GlobalOptions& options, const Context& ctx, const CommandRegistry& registry = all());
  ~RootCommand();
  RootCommand(const RootCommand&) = delete;
  RootCommand& operator=(const RootCommand&) = delete;

  // Sets the step run after flag parsing and before the argument count is checked, for every
  // command that runs (not for help, version or the bare root command).
  void OnInitialize(std::function<void()> initializer);

  // Parses `args` (without the program name) and runs the chosen command:
  //   help asked for            -> the help on standard output, success
  //   --version on the root     -> "version: ...\ngit hash: ...\nbuild time: ...\n\n", success
  //   no command                -> the root help on standard output, success
  //   otherwise                 -> initializer, argument count check, the command's run step.
  // Parse errors, a wrong argument count and the command's own error are returned, not printed;
  // for an error of the bare root command's flags the root usage is first written to standard
  // error (not for an unknown command).
  std::expected<void, Failure> Execute(const std::vector<std::string>& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::cmd
