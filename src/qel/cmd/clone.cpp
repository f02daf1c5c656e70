/*
 * Builds the clone command and runs it. The parser writes the flags into a shared option record;
 * the run step then checks the name, the target directory and the parallel count before a request
 * is sent, and hands the work to download. When that succeeds, the manifest now in the target
 * supplies the version reference to print. A clone refused by these first checks leaves the disk
 * untouched.
 */
#include "qel/cmd/clone.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel/cmd/common.hpp"
#include "qel/cmd/default_options.hpp"
#include "qel/cmd/download_impl.hpp"
#include "qel/util/util.hpp"

namespace qel::cmd {
namespace {

// The initial values double as the defaults shown in the help, because the shared option helpers
// capture them when the parser is built.
struct cloneOptions {
  cmdDefaultOptions defaults;
  std::string localPath;
  std::string branch = "prod";
  int parallel = 10;
  std::string system = "current";
  bool force = false;
  bool noSeed = false;
  std::string seedDir;
};

Result<void> runClone(const Context& ctx, const config::Config& config,
                      const std::vector<std::string>& args, const cloneOptions& options) {
  const std::string& name = args[0];
  QEL_TRY(CheckRepoName(name));
  // The name rule lets a part be empty; a clone needs all three, the project naming the
  // default directory.
  util::DomainBusinessProject parts = util::TryGetDomainBusinessProject(name);
  if (parts.domain.empty() || parts.business.empty() || parts.project.empty()) {
    return Fail("invalid repo");
  }
  // For "x.y.z" without --directory this gives "./z", relative to the working directory.
  const std::string target = options.localPath.empty() ? "./" + parts.project : options.localPath;
  // Without --force, whatever stat finds at the target, even an empty directory, stops the clone.
  if (!options.force) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      return Errorf("{} is already exists", target);
    }
    // Only ENOENT means the path is free; other failures, such as EACCES on a parent, leave that
    // unknown. errno is copied before later calls can change it.
    if (const int err = errno; err != ENOENT) {
      return Errorf("stat {}: {}", target, ErrnoText(err));
    }
  }
  QEL_TRY(CheckParallel(options.parallel));

  // With --no-seed, download does not look at seedDir, so that flag overrides --seed. An omitted
  // version is passed on as an empty string.
  downloadOptions download_options{
      .token = options.defaults.EffectiveTokenAsGiven(config),
      .name = name,
      .version = args.size() > 1 ? args[1] : std::string(),
      .branch = options.branch,
      .system = options.system,
      .localPath = target,
      .parallel = options.parallel,
      .quiet = options.defaults.quiet,
      .seed = !options.noSeed,
      .seedDir = options.seedDir,
  };
  QEL_TRY(download(ctx, config, download_options));

  return PrintManifestRef(target);
}

}  // namespace

Command NewCloneCommand(const Context& ctx) {
  auto options = std::make_shared<cloneOptions>();
  Command command;
  command.app =
      NewCommandApp("clone <domain>.<biz>.<project> [version]", "Clone binary repo to local",
                    "Clone binary repo to local, optionally version and directory",
                    "  qel clone x.y\n"
                    "  qel clone x.y.z 0.0.1\n"
                    "  qel clone x.y.z 0.0.1 -d /opt/y\n"
                    "  qel clone x.y.z 0.0.1 -d /opt/y -b uat\n"
                    "  qel clone x.y.z 0.0.1 -d /opt/y -b uat -p 20\n");
  CLI::App& app = *command.app;
  addDefaultOptions(options->defaults, app);
  app.add_option("-d,--directory", options->localPath, "store local path")
      ->type_name("string")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  AddBranchOption(app, options->branch);
  AddParallelOption(app, options->parallel);
  app.add_flag("--force", options->force, "force pull remote repository version");
  AddSystemOption(app, options->system);
  app.add_option("--seed", options->seedDir,
                 "take the chunks a local directory already holds from it instead of downloading")
      ->type_name("string")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  AddNoSeedOption(app, options->noSeed);
  command.args = {1, 2};
  // Capturing the shared_ptr keeps alive the record that the parser's options write into by
  // reference.
  command.run = [ctx, options](config::Config config, const std::vector<std::string>& args) {
    return runClone(ctx, options->defaults.mergeTo(std::move(config)), args, *options);
  };
  return command;
}

}  // namespace qel::cmd
