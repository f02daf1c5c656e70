/*
 * Brings a directory that holds a fetched version to a version named on the command line. The
 * directory's manifest supplies the repository name and system, while the branch normally comes
 * from the options. After the lookup at the meta server the run either lists what a dry run would
 * remove, reports the version as already held, or downloads it. With --delete, the last two also
 * remove what the version lacks. A download ends by reading the manifest again to print the
 * version reference.
 */
#include "qel/cmd/reset.hpp"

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

struct resetOptions {
  cmdDefaultOptions defaults;
  std::string localPath = ".";
  // Differs from push, whose default is "dev": a version pushed without a branch option is looked
  // up here only when that branch is named.
  std::string branch = "prod";
  int parallel = 10;
  bool force = false;
  bool noSeed = false;
  mirrorOptions mirror;
};

Result<void> runReset(const Context& ctx, const config::Config& config,
                      const std::vector<std::string>& args, const resetOptions& options) {
  // In range because the command accepts exactly one argument and the root command checks the
  // count before the run step.
  const std::string& version = args[0];
  QEL_TRY(CheckMirrorOptions(options.mirror));
  // Loaded before any request is made, so a directory whose manifest cannot be loaded fails here
  // without contacting a server.
  QEL_TRY_ASSIGN(manifest::Manifest local, manifest::LoadManifest(options.localPath));
  QEL_TRY(CheckParallel(options.parallel));
  // --branch defaults to "prod", so the manifest's branch is used only for an explicitly empty
  // value.
  const std::string branch = options.branch.empty() ? local.Branch : options.branch;
  const std::string token = options.defaults.EffectiveToken(config);

  const client::ClientOptions client_options = AuthorizedOptions(token);
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(ctx, config, client_options));
  QEL_TRY_ASSIGN(client::RepositoryVersion remote,
                 meta.GetRepoVersion(local.Name, version, branch, local.System));
  // A directory whose last download did not finish holds no version as a whole, whatever its
  // manifest names, so it is never taken as up to date.
  const bool incomplete = manifest::IsIncomplete(options.localPath);
  if (incomplete) {
    log::Verbose("{}", manifest::kIncompleteNote);
  }
  const mirrorTarget mirror{.token = token,
                            .name = local.Name,
                            .localPath = options.localPath,
                            .parallel = options.parallel,
                            .quiet = options.defaults.quiet};
  // Comes before the cached check and the download, so a dry run ends here whatever --force says.
  if (options.mirror.dryRun) {
    return DryRunMirror(ctx, config, mirror, local, remote);
  }
  // --force or an unfinished download skips ReportCached altogether and leads to the download.
  // When the version is held, --delete still removes extra entries, with `remote` as the version
  // to compare against.
  if (!options.force && !incomplete && ReportCached("reset", local, remote)) {
    return options.mirror.remove ? MirrorVersion(ctx, config, mirror, remote, false)
                                 : Result<void>();
  }

  QEL_TRY(download(ctx, config,
                   downloadOptions{
                       .token = token,
                       .name = local.Name,
                       .version = version,
                       .branch = branch,
                       .system = local.System,
                       .localPath = options.localPath,
                       .parallel = options.parallel,
                       .quiet = options.defaults.quiet,
                       .seed = !options.noSeed,
                       .seedDir = "",
                       .replaceHeld = true,
                       .mirror = options.mirror.remove,
                   }));
  // Runs only after a successful download. `meta` is passed along because the directory may by now
  // hold a newer commit than `remote`, which then has to be looked up.
  if (options.mirror.remove) {
    QEL_TRY(MirrorFetched(ctx, config, mirror, meta, remote));
  }
  // `local` was read before the download and may name the previous version, so the manifest is
  // loaded again. The branch printed is the one used for the lookup.
  QEL_TRY_ASSIGN(manifest::Manifest fetched, manifest::LoadManifest(options.localPath));
  log::Info("{}:{}@{}", fetched.Name, fetched.Version, branch);
  return {};
}

}  // namespace

Command NewResetCommand(const Context& ctx) {
  // The parser keeps references into this object, and the run step shares its ownership so that
  // the parsed values are still there when it runs.
  auto options = std::make_shared<resetOptions>();
  Command command;
  command.app = NewCommandApp(
      "reset <version>", "Reset current binary repo to specific version",
      "Reset current binary repo to specific version, optionally project, default use current "
      "project",
      "  qel reset 0.0.1\n"
      "  qel reset 0.0.1 -d /local/to/path\n"
      "  qel reset 0.0.1 -d /local/to/path -b uat\n"
      "  qel reset 0.0.1 -d /local/to/path -b uat -p 20\n");
  CLI::App& app = *command.app;
  addDefaultOptions(options->defaults, app);
  app.add_option("-d,--directory", options->localPath, "local repo path")
      ->type_name("string")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  AddBranchOption(app, options->branch);
  AddParallelOption(app, options->parallel);
  app.add_flag("--force", options->force, "force reset as remote repository version");
  AddNoSeedOption(app, options->noSeed);
  AddMirrorOptions(app, options->mirror);
  command.args = {1, 1};
  command.run = [ctx, options](config::Config config, const std::vector<std::string>& args) {
    return runReset(ctx, options->defaults.mergeTo(std::move(config)), args, *options);
  };
  return command;
}

}  // namespace qel::cmd
