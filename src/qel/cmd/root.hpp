#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/cmd/command.hpp"
#include "qel/config/config.hpp"

// The root command `qel`: global flags, version output, dispatch to its table of commands.
namespace qel::cmd {

// Every command of qel, in the order the root command lists them: clone, desc, info, list, pull,
// push, reset, search, show, then verify.
std::span<const CommandFactory> Commands();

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
  std::string command_path;
};

class RootCommand {
 public:
  // Builds `qel` with its flags bound to `options` and adds every factory's command of
  // `commands` (by default Commands()), in that order, each built with `ctx`. `options` must
  // outlive this object.
  RootCommand(GlobalOptions& options, const Context& ctx);
  RootCommand(GlobalOptions& options, const Context& ctx, std::span<const CommandFactory> commands);
  ~RootCommand();
  RootCommand(const RootCommand&) = delete;
  RootCommand& operator=(const RootCommand&) = delete;

  // Sets the step run after flag parsing and before the argument count is checked, for every
  // command that runs (not for help, version or the bare root command). It returns the
  // configuration the command runs with; without an initializer a command gets an empty one.
  void OnInitialize(std::function<config::Config()> initializer);

  // Parses `args` (without the program name) and runs the chosen command:
  //   help asked for            -> the help on standard output, success
  //   --version on the root     -> "version: ...\ngit hash: ...\nbuild time: ...\n\n", success
  //   no command                -> the root help on standard output, success
  //   otherwise                 -> initializer, argument count check, the command's run step
  //                                with the initializer's configuration.
  // Parse errors, a wrong argument count and the command's own error are returned, not printed;
  // for an error of the bare root command's flags the root usage is first written to standard
  // error (not for an unknown command).
  std::expected<void, Failure> Execute(const std::vector<std::string>& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::cmd
