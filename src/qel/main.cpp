#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/signals/signals.hpp"
#include "qel/cmd/root.hpp"
#include "qel/config/config.hpp"
#include "qel/log/logger.hpp"

namespace {

// The persistent flags of the root command.
qel::cmd::GlobalOptions globalOptions;

// Runs after the flags are parsed and before the argument count is checked, for every command
// that runs: the configuration (and with it the service addresses) is loaded before any command,
// so a broken configuration is reported before a wrong argument count. An interrupt abandons the
// discovery request.
void initConfig(const qel::Context& ctx) {
  qel::log::SetupLogger(globalOptions.verbose, globalOptions.color);
  if (auto loaded = qel::config::Load(globalOptions.configFile, ctx); !loaded) {
    qel::log::Error("{}", loaded.error().message());
    std::exit(1);
  }
}

int Run(int argc, char** argv) {
  // Before any other thread exists: every later thread inherits the blocked signals.
  qel::CancelSource root(qel::WatchInterrupts());

  qel::cmd::RootCommand command(globalOptions, root.context());
  command.OnInitialize([ctx = root.context()] { initConfig(ctx); });
  auto executed = command.Execute(std::vector<std::string>(argv + 1, argv + argc));
  if (!executed) {
    qel::log::Error("{}\n", executed.error().error.message());
    qel::log::Info("Run '{} --help' for usage.\n", executed.error().commandPath);
    return 1;
  }
  root.Cancel();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stdout, "[E] internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stdout, "[E] internal error\n");
  }
  return 1;
}
