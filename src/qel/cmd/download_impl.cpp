#include "qel/cmd/download_impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/core/path.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/entry_record.hpp"
#include "qel/castore/fs/held_entries.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/record_layout.hpp"
#include "qel/castore/fs/version_writer.hpp"
#include "qel/castore/remote/progress.hpp"
#include "qel/castore/remote/seed.hpp"
#include "qel/castore/remote/store.hpp"
#include "qel/castore/remote/tarindex.hpp"
#include "qel/castore/remote/untarindex.hpp"
#include "qel/client/meta_server.hpp"
#include "qel/client/version.hpp"
#include "qel/cmd/common.hpp"
#include "qel/config/config.hpp"
#include "qel/log/logger.hpp"
#include "qel/manifest/manifest.hpp"
#include "qel/progress/progress_bar.hpp"
#include "qel/util/util.hpp"

namespace qel::cmd {

Result<void> CheckParallel(int parallel) {
  if (parallel < 1) {
    return Errorf("invalid --parallel {}: must be at least 1", parallel);
  }
  return {};
}

namespace {

// Whether the manifest `m` names the version `v`.
bool Names(const manifest::Manifest& m, const client::RepositoryVersion& v) {
  return m.Name == v.FullName && m.Version == v.Version && m.Branch == v.Branch &&
         m.System == v.System;
}

// The entry record a download left in `dir` for the version its manifest names, when it
// describes a stream: checked against `index` when the manifest names `version` (whose index that
// is), else against its own chunk list. A record that does not is named on the verbose log and
// not used. The manifest is read quietly: a seed tree's is not the command's business.
std::optional<castore::DownloadRecord> UsableRecord(const std::string& dir,
                                                    const client::RepositoryVersion& version,
                                                    const castore::Index& index) {
  auto text = ReadFileText(dir + "/.qel/manifest.json");
  if (!text) {
    return std::nullopt;
  }
  const manifest::Manifest recorded = manifest::DecodeManifest(*text);
  std::optional<castore::DownloadRecord> record = castore::LoadDownloadRecord(dir, recorded);
  if (!record) {
    return std::nullopt;
  }
  const bool same = Names(recorded, version);
  if (Result<void> agrees = castore::CheckRecord(*record, same ? &index : nullptr); !agrees) {
    log::Verbose("entry record of {}:{}@{} in {} ignored: {}", recorded.Name, recorded.Version,
                 recorded.Branch, dir, agrees.error().message());
    return std::nullopt;
  }
  return record;
}

// The chunks of `index` that the tree at `dir` holds. A tree that a download left, with its
// record, is laid out as that version's archive was, and the chunks are known from that
// version's chunk list, kept in the record, without reading the tree; any other tree is
// archived as it is and cut.
castore::ChunkSeed SeedFrom(const Context& ctx, const std::string& dir,
                            const castore::DownloadRecord* record, const castore::Index& index) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return castore::ChunkSeed();
  }
  if (record != nullptr) {
    castore::Index recorded_index;
    recorded_index.Chunks = record->Chunks;
    if (record->Private) {
      return castore::NewRecordedChunkSeed(dir, record->Entries, recorded_index, index,
                                           record->Metadata);
    }
    // Someone else could have written it: every byte it points at is hashed.
    std::vector<castore::RecordedEntry> unstamped = record->Entries;
    for (castore::RecordedEntry& e : unstamped) {
      e.Inode = 0;
      e.ChangeTime = 0;
    }
    return castore::NewRecordedChunkSeed(dir, unstamped, recorded_index, index, std::nullopt);
  }
  castore::LocalFS tree = castore::NewLocalFS(dir, castore::LocalFSOptions{});
  return castore::NewChunkSeed(ctx, tree, dir, index);
}

// Whether the record written after `index` was extracted keeps the version's chunk list: only
// when its entries lay the stream out and the stream is cut no finer than a push cuts it, so that
// the record never grows with the index alone (a stream that repeats itself, or one cut into
// pieces of a few bytes).
bool KeepsChunks(const std::vector<castore::RecordedEntry>& entries, bool repeated,
                 const castore::Index& index, const std::optional<castore::ChunkID>& metadata) {
  const uint64_t most = 1 + index.Length() / castore::kTarIndexChunkSizeMin;
  return !repeated && index.Chunks.size() <= most &&
         castore::CheckRecord(entries, index.Chunks, metadata, nullptr).has_value();
}

}  // namespace

Result<void> download(const Context& ctx, const config::Config& config,
                      const downloadOptions& opt) {
  QEL_TRY(CheckRepoName(opt.name));
  QEL_TRY(CheckParallel(opt.parallel));
  QEL_TRY_ASSIGN(std::string system, util::TryGetSystem(opt.system));
  QEL_TRY_ASSIGN(std::string root, AbsolutePath(opt.localPath));
  // Used exactly as given: clone passes its --token untrimmed.
  const std::string token = opt.token.empty() ? config.Token : opt.token;

  const client::ClientOptions client_options = AuthorizedOptions(token);
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(ctx, config, client_options));
  QEL_TRY_ASSIGN(client::RepositoryVersion repo_version,
                 meta.GetRepoVersion(opt.name, opt.version, opt.branch, system));
  QEL_TRY(CheckCommitted(repo_version, opt.name, opt.version, opt.branch));

  // The store is closed after everything else, whichever way this function is left.
  QEL_TRY_ASSIGN(versionSource source,
                 OpenVersionSource(ctx, config, opt.name, token, repo_version.ID));
  const castore::Index& index = source.index;
  castore::WriteStore& store = *source.store;

  // What the directory held before, as the download that left it recorded it.
  std::optional<castore::DownloadRecord> held;
  if (opt.replaceHeld || (opt.seed && opt.seedDir.empty())) {
    held = UsableRecord(root, repo_version, index);
  }
  // Files belong to whoever runs the command; permissions and times come from the archive.
  castore::LocalFS writer = castore::NewLocalFS(root, castore::LocalFSOptions{
                                                          .OneFileSystem = false,
                                                          .NoSameOwner = true,
                                                          .NoSamePermissions = false,
                                                          .NoTime = false,
                                                          // Flushed before the manifest.
                                                          .WriteBehind = true,
                                                      });
  // The directory is marked before anything in it changes, so that a failure, an interrupt or a
  // kill at any later point leaves a directory known to be incomplete. A mark already there
  // means an earlier download was killed: its temporary files are cleared first.
  castore::VersionWriter tree(writer, ".qel", [&]() -> Result<void> {
    const bool leftover = manifest::IsIncomplete(root);
    QEL_TRY(manifest::MarkIncomplete(root));
    if (leftover) {
      QEL_TRY(writer.RemoveTemporaries());
    }
    return {};
  });
  if (opt.replaceHeld) {
    writer.SetReplaceCheck([&held, mirror = opt.mirror](const std::string& name, int dirfd,
                                                        const std::string& base,
                                                        const std::string& path) -> Result<void> {
      if (mirror) {
        return {};
      }
      if (!held) {
        return Errorf(
            "no entry record shows what the previous version put at {} (--delete "
            "replaces it)",
            path);
      }
      if (Result<void> holds = castore::HeldEntries(held->Entries).Holds(name, dirfd, base, path);
          !holds) {
        return Errorf("{} (--delete replaces it)", holds.error().message());
      }
      return {};
    });
  }
  castore::ChunkSeed seed;
  if (opt.seed) {
    if (opt.seedDir.empty()) {
      seed = SeedFrom(ctx, root, held ? &*held : nullptr, index);
    } else {
      QEL_TRY_ASSIGN(std::string seed_root, AbsolutePath(opt.seedDir));
      std::optional<castore::DownloadRecord> other = UsableRecord(seed_root, repo_version, index);
      seed = SeedFrom(ctx, seed_root, other ? &*other : nullptr, index);
    }
    if (ctx.Done()) {
      return Fail(Error::Interrupted());
    }
  }
  std::unique_ptr<castore::ProgressBar> bar = NewPBar("Downloading ", opt.quiet);
  castore::EntryRecorder recorder;
  castore::UnTarIndexStats stats;
  std::optional<castore::ChunkID> metadata;
  // Files the directory already holds as the version has them are not written again, unless
  // the directory is not to be trusted for anything.
  // Bytes read out of a file that it keeps need no second read.
  castore::ChunkOrigins origins(index, seed);
  castore::KeepIdenticalWriter keep(tree, root, &origins, &recorder);
  castore::FilesystemWriter& out = opt.seed ? static_cast<castore::FilesystemWriter&>(keep) : tree;
  castore::NodeObserver& observer = opt.seed ? static_cast<castore::NodeObserver&>(keep) : recorder;
  QEL_TRY(castore::UnTarIndex(ctx, out, store, opt.parallel, bar.get(), index,
                              castore::UnTarIndexOptions{
                                  .Observer = &observer,
                                  .Seed = &seed,
                                  .Origins = &origins,
                                  .SpillDir = root + "/.qel",
                                  .Stats = &stats,
                                  .Metadata = &metadata,
                              }));
  log::Verbose(
      "chunks: {} ({} bytes) taken from the directory, {} ({} bytes) downloaded, {} ({} bytes) "
      "repeated; {} files left as they were",
      stats.SeededChunks.load(), stats.SeededBytes.load(), stats.DownloadedChunks.load(),
      stats.DownloadedBytes.load(), stats.RepeatedChunks.load(), stats.RepeatedBytes.load(),
      keep.Kept());
  const manifest::Manifest extracted_version = repo_version.ToManifest();

  if (!tree.Started()) {
    // An empty version: nothing was written, so there is nothing to flush, and the directory
    // holds all of it even after an earlier download failed there.
    QEL_TRY(extracted_version.Store(root));
    return manifest::ClearIncomplete(root);
  }
  // Beside the manifest, and before it: a record names the version it was written for, so one
  // left from an earlier version is never taken for this one's.
  // With the state each file was left in, so that the next download can tell the files nobody
  // touched since.
  std::vector<castore::RecordedEntry> entries = recorder.Take();
  keep.Stamp(entries);
  if (KeepsChunks(entries, recorder.Repeated(), index, metadata)) {
    QEL_TRY(castore::StoreEntryRecord(root, extracted_version, entries, index.Chunks, metadata));
  } else {
    QEL_TRY(castore::StoreEntryRecord(root, extracted_version, entries));
  }
  // The manifest may name the version only once its files are on disk.
  QEL_TRY(castore::SyncFilesystem(root));
  struct stat extracted {};
  const bool have_times = ::stat(root.c_str(), &extracted) == 0;
  QEL_TRY(extracted_version.Store(root));
  QEL_TRY(manifest::ClearIncomplete(root));
  // Storing the manifest may have changed the directory's own times, which are the version's.
  if (have_times) {
    const struct timespec times[2] = {extracted.st_atim, extracted.st_mtim};
    (void)::utimensat(AT_FDCWD, root.c_str(), times, 0);
  }
  return {};
}

}  // namespace qel::cmd
