#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/signals/signals.hpp"
#include "qel/client/discovery.hpp"
#include "qel/cmd/json_output.hpp"
#include "qel/cmd/root.hpp"
#include "qel/config/config.hpp"
#include "qel/log/logger.hpp"

namespace {

// In JSON output mode standard output holds exactly one document, a failure's too.
void PrintFailureDocument(const std::string& message) {
  if (qel::log::IsJSONOutput()) {
    qel::cmd::PrintJSON(qel::cmd::ErrorJSON(message));
  }
}

// Runs after the flags are parsed and before the argument count is checked, for every command
// that runs: the configuration (and with it the service addresses) is loaded before any command,
// so a broken configuration is reported before a wrong argument count. Ends the process on
// failure. An interrupt abandons the discovery request.
qel::config::Config initConfig(const qel::cmd::GlobalOptions& options, const qel::Context& ctx) {
  qel::log::SetupLogger(options.verbose, options.color);
  auto loaded = qel::config::Load(options.configFile);
  if (loaded) {
    if (auto discovered = qel::client::getServiceAddress(ctx, *loaded); !discovered) {
      loaded = std::unexpected(std::move(discovered).error());
    }
  }
  if (!loaded) {
    qel::log::Error("{}", loaded.error().message());
    PrintFailureDocument(loaded.error().message());
    std::exit(1);
  }
  return *std::move(loaded);
}

int Run(int argc, char** argv) {
  // Before any other thread exists: every later thread inherits the blocked signals.
  qel::CancelSource root(qel::WatchInterrupts());

  // The persistent flags of the root command.
  qel::cmd::GlobalOptions global_options;
  qel::cmd::RootCommand command(global_options, root.context());
  command.OnInitialize(
      [&global_options, ctx = root.context()] { return initConfig(global_options, ctx); });
  auto executed = command.Execute(std::vector<std::string>(argv + 1, argv + argc));
  if (!executed) {
    if (executed.error().error.kind() == qel::ErrorKind::Reported) {
      return 1;
    }
    qel::log::Error("{}\n", executed.error().error.message());
    qel::log::Info("Run '{} --help' for usage.\n", executed.error().command_path);
    PrintFailureDocument(executed.error().error.message());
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
