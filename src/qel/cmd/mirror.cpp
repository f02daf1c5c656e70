/*
 * Removes from a directory the entries that a version lacks, or lists them in a dry run.
 * MirrorVersion collects the version's entry names, from the directory's own entry record when
 * HeldRecord accepts it and otherwise by reading the whole archive, and compares the tree with
 * them. DryRunMirror and MirrorFetched decide which version that is. MirrorFetched has to run
 * after the download has stored its manifest, since it goes by what that manifest names.
 */
#include "qel/cmd/mirror.hpp"

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel/base/core/path.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/entry_record.hpp"
#include "qel/castore/fs/mirror.hpp"
#include "qel/castore/fs/record_layout.hpp"
#include "qel/castore/fs/tree_check.hpp"
#include "qel/castore/remote/store.hpp"
#include "qel/castore/remote/untarindex.hpp"
#include "qel/cmd/common.hpp"
#include "qel/log/logger.hpp"
#include "qel/progress/progress_bar.hpp"

namespace qel::cmd {
namespace {

// Passed to ExtraEntries to keep the directory's own `.qel` out of the extra entries: a version
// need not contain it, and it would be removed.
constexpr const char* kReserved = ".qel";

// The entries of `version`, read from its archive: every chunk is fetched, nothing is written.
Result<std::unordered_set<std::string>> ArchivedNames(const Context& ctx,
                                                      const config::Config& config,
                                                      const mirrorTarget& target,
                                                      const client::RepositoryVersion& version) {
  log::Verbose("reading the entries of {}:{}@{} from its archive", target.name, version.Version,
               version.Branch);
  QEL_TRY_ASSIGN(versionSource source,
                 OpenVersionSource(ctx, config, target.name, target.token, version.ID));
  castore::EntryNames names;
  std::unique_ptr<castore::ProgressBar> bar = NewPBar("Reading ", target.quiet);
  // `names` stands in for a file system as the target of the extraction. An error has to end the
  // work here, because with an incomplete set, entries of the version would look extra and be
  // removed.
  QEL_TRY(castore::UnTarIndex(ctx, names, *source.store, target.parallel, bar.get(), source.index));
  return names.Take();
}

// The entry record of `root`, when the directory holds `version` and has a record written for it
// that describes the stream of its own chunks: one rewritten to leave entries out would have
// them removed.
std::optional<std::vector<castore::RecordedEntry>> HeldRecord(
    const std::string& root, const client::RepositoryVersion& version) {
  auto held = manifest::LoadManifest(root);
  // A manifest that cannot be loaded is no failure: the caller falls back to the archive. Version,
  // branch and system must all match, since the record of another version would list other names.
  if (!held || held->Version != version.Version || held->Branch != version.Branch ||
      held->System != version.System) {
    return std::nullopt;
  }
  std::optional<castore::DownloadRecord> record = castore::LoadDownloadRecord(root, *held);
  if (!record) {
    return std::nullopt;
  }
  // No index has been fetched at this point, so none is passed. A record that does not pass costs
  // a read of the archive, not an error.
  if (Result<void> agrees = castore::CheckRecord(*record, nullptr); !agrees) {
    log::Verbose("entry record of {}:{}@{} in {} ignored: {}", held->Name, held->Version,
                 held->Branch, root, agrees.error().message());
    return std::nullopt;
  }
  // The move is spelled out because returning a member of a local object would otherwise copy the
  // list.
  return std::move(record->Entries);
}

}  // namespace

void AddMirrorOptions(CLI::App& app, mirrorOptions& options) {
  app.add_flag("--delete", options.remove,
               "remove entries the version lacks (never .qel), also when cached");
  app.add_flag("--dry-run", options.dryRun,
               "with --delete: list what would be removed and change nothing");
}

Result<void> CheckMirrorOptions(const mirrorOptions& options) {
  if (options.dryRun && !options.remove) {
    return Fail("--dry-run is meaningful only with --delete");
  }
  return {};
}

Result<void> MirrorVersion(const Context& ctx, const config::Config& config,
                           const mirrorTarget& target, const client::RepositoryVersion& version,
                           bool dry_run) {
  QEL_TRY_ASSIGN(std::string root, AbsolutePath(target.localPath));
  std::unordered_set<std::string> names;
  if (auto record = HeldRecord(root, version)) {
    for (const castore::RecordedEntry& e : *record) {
      names.insert(e.Name);
    }
  } else {
    QEL_TRY_ASSIGN(names, ArchivedNames(ctx, config, target, version));
  }
  // The list is complete before anything is removed, and both modes use the same one. With the
  // names a and b, and a, b, c and .qel in the directory, it holds c.
  QEL_TRY_ASSIGN(std::vector<std::string> extra, castore::ExtraEntries(root, names, kReserved));
  if (dry_run) {
    for (const std::string& name : extra) {
      log::Info("would remove {}", castore::PrintableName(name));
    }
    return {};
  }
  // Names are logged only after the whole removal succeeded, so a failure reports none of them as
  // removed.
  QEL_TRY(castore::RemoveEntries(root, extra));
  for (const std::string& name : extra) {
    log::Verbose("removed {}", castore::PrintableName(name));
  }
  return {};
}

Result<void> DryRunMirror(const Context& ctx, const config::Config& config,
                          const mirrorTarget& target, const manifest::Manifest& local,
                          const client::RepositoryVersion& remote) {
  const bool held = local.Version == remote.Version && local.Branch == remote.Branch &&
                    local.System == remote.System;
  // A version the directory already holds needs no download, so its status is not checked. Any
  // other would have to be fetched first, and a download refuses one that is not committed.
  if (!held) {
    QEL_TRY(CheckCommitted(remote, target.name, remote.Version, remote.Branch));
  }
  return MirrorVersion(ctx, config, target, remote, true);
}

Result<void> MirrorFetched(const Context& ctx, const config::Config& config,
                           const mirrorTarget& target, client::MetaServer& meta,
                           const client::RepositoryVersion& asked) {
  // Read again from disk, because the directory may now hold another version than the one asked
  // for. If 1.2 was asked for and the manifest says 1.3, comparing with 1.2 would remove entries
  // that only 1.3 has, so 1.3 is looked up instead.
  QEL_TRY_ASSIGN(manifest::Manifest now, manifest::LoadManifest(target.localPath));
  if (now.Version == asked.Version && now.Branch == asked.Branch && now.System == asked.System) {
    return MirrorVersion(ctx, config, target, asked, false);
  }
  QEL_TRY_ASSIGN(client::RepositoryVersion fetched,
                 meta.GetRepoVersion(now.Name, now.Version, now.Branch, now.System));
  return MirrorVersion(ctx, config, target, fetched, false);
}

}  // namespace qel::cmd
