/*
 * Brings the working directory to the newest version of the branch its manifest names. The mirror
 * options are checked before the manifest is read, and the manifest then supplies the name, branch
 * and system for the lookup at the meta server. From there the run takes one of three ways: a dry
 * run that only lists, a cached report, or a download followed by a fresh version reference. With
 * --delete, the last two also remove what the version lacks.
 */
#include "qel/cmd/pull.hpp"

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel/client/meta_server.hpp"
#include "qel/client/version.hpp"
#include "qel/cmd/common.hpp"
#include "qel/cmd/default_options.hpp"
#include "qel/cmd/download_impl.hpp"
#include "qel/cmd/mirror.hpp"
#include "qel/config/config.hpp"
#include "qel/log/logger.hpp"
#include "qel/manifest/manifest.hpp"

namespace qel::cmd {
namespace {

struct pullOptions {
  cmdDefaultOptions defaults;
  int parallel = 10;
  bool force = false;
  bool noSeed = false;
  mirrorOptions mirror;
};

Result<void> runPull(const Context& ctx, const config::Config& config, const pullOptions& options) {
  QEL_TRY(CheckMirrorOptions(options.mirror));
  QEL_TRY_ASSIGN(manifest::Manifest local, manifest::LoadManifest("."));
  QEL_TRY(CheckParallel(options.parallel));
  const std::string token = options.defaults.EffectiveToken(config);

  const client::ClientOptions client_options = AuthorizedOptions(token);
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(ctx, config, client_options));
  QEL_TRY_ASSIGN(client::RepositoryVersion remote,
                 meta.GetRepoVersion(local.Name, "", local.Branch, local.System));
  // A directory whose last download did not finish holds no version as a whole, whatever its
  // manifest names, so it is never taken as up to date.
  const bool incomplete = manifest::IsIncomplete(".");
  if (incomplete) {
    log::Verbose("{}", manifest::kIncompleteNote);
  }
  const mirrorTarget mirror{.token = token,
                            .name = local.Name,
                            .localPath = ".",
                            .parallel = options.parallel,
                            .quiet = options.defaults.quiet};
  // Tested ahead of the cached check and the download, so --dry-run returns before either, even
  // together with --force.
  if (options.mirror.dryRun) {
    return DryRunMirror(ctx, config, mirror, local, remote);
  }
  // The test order matters: under --force or after an unfinished download ReportCached is not even
  // called. A held version still goes through the removal with --delete, since extra entries may
  // lie beside it.
  if (!options.force && !incomplete && ReportCached("pull", local, remote)) {
    return options.mirror.remove ? MirrorVersion(ctx, config, mirror, remote, false)
                                 : Result<void>();
  }

  QEL_TRY(download(ctx, config,
                   downloadOptions{
                       .token = token,
                       .name = local.Name,
                       .version = "",
                       .branch = local.Branch,
                       .system = local.System,
                       .localPath = ".",
                       .parallel = options.parallel,
                       .quiet = options.defaults.quiet,
                       .seed = !options.noSeed,
                       .seedDir = "",
                       .replaceHeld = true,
                       .mirror = options.mirror.remove,
                   }));
  // Reached only when the download succeeded, so a failed one removes nothing here. `remote` was
  // looked up before the download, which asks for the latest version by itself and may have
  // brought a newer one.
  if (options.mirror.remove) {
    QEL_TRY(MirrorFetched(ctx, config, mirror, meta, remote));
  }
  return PrintManifestRef(".");
}

}  // namespace

Command NewPullCommand(const Context& ctx) {
  // The parser writes into this object through references and the run step reads it later; the
  // shared pointer captured below keeps it alive until then.
  auto options = std::make_shared<pullOptions>();
  Command command;
  command.app = NewCommandApp("pull", "Pull latest binary repo", "Pull latest binary repo",
                              "  qel pull\n  qel pull -p 20\n");
  CLI::App& app = *command.app;
  addDefaultOptions(options->defaults, app);
  AddParallelOption(app, options->parallel);
  app.add_flag("--force", options->force, "force pull remote repository version");
  AddNoSeedOption(app, options->noSeed);
  AddMirrorOptions(app, options->mirror);
  command.args = {0, 0};
  command.run = [ctx, options](config::Config config, const std::vector<std::string>&) {
    return runPull(ctx, options->defaults.mergeTo(std::move(config)), *options);
  };
  return command;
}

}  // namespace qel::cmd
