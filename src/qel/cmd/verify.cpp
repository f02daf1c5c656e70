/*
 * Compares a directory with the version its manifest names and reports each difference. runVerify
 * goes from the local manifest to the server's description of that version, and from there to the
 * version's index and chunk store. It then picks one of two comparisons: by the entry record when
 * there is one that agrees with the index, otherwise by the whole archive. Both yield a list of
 * differences, and an empty list is success. NewVerifyCommand binds the flags to a shared
 * verifyOptions that the run closure keeps alive.
 */
#include "qel/cmd/verify.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel/base/core/path.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/entry_record.hpp"
#include "qel/castore/fs/record_layout.hpp"
#include "qel/castore/fs/tree_check.hpp"
#include "qel/castore/remote/store.hpp"
#include "qel/castore/remote/verify.hpp"
#include "qel/client/meta_server.hpp"
#include "qel/client/version.hpp"
#include "qel/cmd/common.hpp"
#include "qel/cmd/default_options.hpp"
#include "qel/cmd/download_impl.hpp"
#include "qel/config/config.hpp"
#include "qel/log/logger.hpp"
#include "qel/manifest/manifest.hpp"
#include "qel/progress/progress_bar.hpp"
#include "qel/util/util.hpp"

namespace qel::cmd {
namespace {

struct verifyOptions {
  cmdDefaultOptions defaults;
  std::string localPath = ".";
  // Number of workers for the comparison; CheckParallel judges it before the version is looked up.
  int parallel = 10;
  bool strict = false;
};

Result<void> runVerify(const Context& ctx, const config::Config& config,
                       const verifyOptions& options) {
  // Name, version, branch and system all come from this manifest, so a directory without a valid
  // one fails here, before the version is looked up.
  QEL_TRY_ASSIGN(manifest::Manifest local, manifest::LoadManifest(options.localPath));
  QEL_TRY(CheckParallel(options.parallel));
  QEL_TRY_ASSIGN(std::string root, AbsolutePath(options.localPath));
  // The mark of an unfinished download is only noted, in verbose mode; the comparison still runs.
  if (manifest::IsIncomplete(root)) {
    log::Verbose("{}", manifest::kIncompleteNote);
  }
  const std::string token = options.defaults.EffectiveToken(config);
  // An empty system in the manifest is the one the download asked for: the client's own.
  QEL_TRY_ASSIGN(std::string system, util::TryGetSystem(local.System));

  const client::ClientOptions client_options = AuthorizedOptions(token);
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(ctx, config, client_options));
  // Two steps are needed: the names in the manifest lead to a version ID, and that ID opens the
  // index and the chunk store below.
  QEL_TRY_ASSIGN(client::RepositoryVersion version,
                 meta.GetRepoVersion(local.Name, local.Version, local.Branch, system));
  QEL_TRY_ASSIGN(versionSource source,
                 OpenVersionSource(ctx, config, local.Name, token, version.ID));
  // Both references point into `source`, which therefore has to stay alive until the comparison
  // has returned.
  const castore::Index& index = source.index;
  castore::WriteStore& store = *source.store;

  // `.qel` is reserved because it holds the tool's own files, such as the manifest, which are not
  // part of the version and would otherwise count as extra entries under --strict.
  const castore::VerifyOptions verify_options{
      .Strict = options.strict,
      .Workers = options.parallel,
      .Reserved = ".qel",
  };
  // Ownership stays here; the comparisons get a plain pointer and must not keep it.
  std::unique_ptr<castore::ProgressBar> bar = NewPBar("Fetching ", options.defaults.quiet);
  // Three cases follow: no record, a record that contradicts the index, and a record that agrees
  // with it. Only the last one leads to VerifyByRecord.
  std::optional<castore::DownloadRecord> record = castore::LoadDownloadRecord(root, local);
  if (!record) {
    log::Verbose("no entry record for {}:{}@{}: reading the whole version (slower)", local.Name,
                 local.Version, local.Branch);
  } else if (Result<void> agrees = castore::CheckRecord(*record, &index); !agrees) {
    // Anyone who may write to the directory may have rewritten it.
    log::Verbose("entry record of {}:{}@{} ignored: {}: reading the whole version (slower)",
                 local.Name, local.Version, local.Branch, agrees.error().message());
    // Emptying the record is what makes the choice below fall to VerifyByArchive.
    record.reset();
  }
  Result<std::vector<castore::Difference>> compared =
      record ? castore::VerifyByRecord(ctx, root, index, store, record->Entries, verify_options,
                                       bar.get())
             : castore::VerifyByArchive(ctx, root, index, store, verify_options, bar.get());
  // A failure of the comparison itself is passed on with its message, unlike differences found,
  // which end in Error::Reported.
  if (!compared) {
    return std::unexpected(std::move(compared).error());
  }
  const std::vector<castore::Difference>& diffs = *compared;

  if (diffs.empty()) {
    log::Info("{}:{}@{}: no differences", local.Name, local.Version, local.Branch);
    return {};
  }
  for (const castore::Difference& d : diffs) {
    log::Info("{}", castore::DifferenceLine(d));
  }
  // The lines above have already told the result. Run in main.cpp recognises this kind of error
  // and returns 1 without adding a message or the usage hint.
  return Fail(Error::Reported());
}

}  // namespace

Command NewVerifyCommand(const Context& ctx) {
  auto options = std::make_shared<verifyOptions>();
  Command command;
  command.app = NewCommandApp(
      "verify", "Verify local directory against its version",
      "Verify local directory against the version its manifest names, changing nothing.\n"
      "Compares what a download restores: content, mode (not for files archived with the epoch "
      "as\ntime), mtime (files and devices), link target and the kind of node; never owner, "
      "group,\nextended attributes, directory times or .qel. When they match it prints\n"
      "\"<name>:<version>@<branch>: no differences\" and exits 0; otherwise it exits 1 and "
      "prints\none line per path, in archive order:\n"
      "  changed <path> (<what>)   what: type, content, mode, mtime, link target, device\n"
      "  missing <path>\n"
      "  extra <path>              only with --strict: downloads keep entries a version lacks\n"
      "A directory missing, extra or of another kind is listed alone, without its contents.\n"
      "The directory is archived and chunked as push does and only chunks that differ are\n"
      "fetched; every byte compared is the version's. A directory downloaded without an entry\n"
      "record, or whose record does not describe the version, is compared with the whole\n"
      "version, which is slower.",
      "  qel verify\n  qel verify -d /opt/y\n  qel verify -d /opt/y --strict\n");
  CLI::App& app = *command.app;
  addDefaultOptions(options->defaults, app);
  // When repeated, the last one counts: `-d a -d b` verifies b. Left out, the current directory is
  // verified.
  app.add_option("-d,--directory", options->localPath, "local repo path")
      ->type_name("string")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  AddParallelOption(app, options->parallel);
  app.add_flag("--strict", options->strict, "also list entries the version lacks");
  // The command takes no positional arguments; the directory can be given only with -d.
  command.args = {0, 0};
  command.run = [ctx, options](config::Config config, const std::vector<std::string>&) {
    return runVerify(ctx, options->defaults.mergeTo(std::move(config)), *options);
  };
  return command;
}

}  // namespace qel::cmd
