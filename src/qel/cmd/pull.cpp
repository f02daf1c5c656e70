#include "qel/cmd/pull.hpp"

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel/client/meta_server.hpp"
#include "qel/client/options.hpp"
#include "qel/client/version.hpp"
#include "qel/cmd/default_options.hpp"
#include "qel/cmd/download_impl.hpp"
#include "qel/config/config.hpp"
#include "qel/log/logger.hpp"
#include "qel/manifest/manifest.hpp"

namespace qel::cmd {
namespace {

struct pullOptions {
  cmdDefaultOptions defaults;
  int parallel = 10;
  bool force = false;
};

Result<void> runPull(const Context& ctx, const pullOptions& options) {
  QEL_TRY_ASSIGN(manifest::Manifest local, manifest::LoadManifest("."));
  QEL_TRY(checkParallel(options.parallel));
  const std::string token = options.defaults.EffectiveToken();

  client::ClientOptions clientOptions = client::NewClientOptions();
  clientOptions.AddString("Authorization", token);
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(config::C, clientOptions));
  QEL_TRY_ASSIGN(client::RepositoryVersion remote,
                 meta.GetRepoVersion(local.Name, "", local.Branch, local.System));
  if (!options.force) {
    log::Verbose("pull {}={},{}={},{}={}", local.Version, remote.Version, local.Branch,
                 remote.Branch, local.System, remote.System);
    // The status is not looked at: what the directory holds was committed when it was fetched.
    if (local.Version == remote.Version && local.Branch == remote.Branch &&
        local.System == remote.System) {
      log::Info("{}:{}@{} (cached)", local.Name, local.Version, local.Branch);
      return {};
    }
  }

  QEL_TRY(download(ctx, downloadOptions{
                            .token = token,
                            .name = local.Name,
                            .version = "",
                            .branch = local.Branch,
                            .system = local.System,
                            .localPath = ".",
                            .parallel = options.parallel,
                            .quiet = options.defaults.quiet,
                        }));
  QEL_TRY_ASSIGN(manifest::Manifest fetched, manifest::LoadManifest("."));
  log::Info("{}:{}@{}", fetched.Name, fetched.Version, fetched.Branch);
  return {};
}

const bool kDeclared = declareCommand("pull", NewPullCommand);

}  // namespace

Command NewPullCommand(const Context& ctx) {
  auto options = std::make_shared<pullOptions>();
  Command command;
  command.app = NewCommandApp("pull", "Pull latest binary repo", "Pull latest binary repo",
                              "  qel pull\n  qel pull -p 20\n");
  CLI::App& app = *command.app;
  addDefaultOptions(options->defaults, app);
  app.add_option("-p,--parallel", options->parallel, "use parallel download")
      ->type_name("int")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--force", options->force, "force pull remote repository version");
  command.args = {0, 0};
  command.run = [ctx, options](const std::vector<std::string>&) {
    options->defaults.mergeTo();
    return runPull(ctx, *options);
  };
  return command;
}

}  // namespace qel::cmd
