/*
 * Copies objects from a local data directory into a bucket, catalogue records into PostgreSQL, or
 * both, as the configuration asks. With both, repositories are imported first, then objects are
 * copied while their chunk records are collected, and versions follow at the end. Each step skips
 * or tolerates what an earlier run did, and the returned counts cover only the work of this run,
 * apart from the objects it found already present.
 */
#include "server/move_up.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/data_dir.hpp"
#include "server/names.hpp"
#include "server/object_store.hpp"
#include "server/pg_meta_store.hpp"
#include "server/s3_object_store.hpp"
#include "server/sqlite_meta_store.hpp"

namespace qel::server {
namespace {

namespace fs = std::filesystem;

// Records of stored chunks are written this many at a time.
constexpr size_t kRecordBatch = 1000;

// The repository and the hex digits of a chunk's object name
// "chunks/<repository>/<xxxx>/<64 hex>.cacnk"; nullopt for other names.
std::optional<std::pair<RepoName, std::string>> ChunkOf(std::string_view name) {
  constexpr std::string_view kPrefix = "chunks/";
  constexpr std::string_view kSuffix = ".cacnk";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(kPrefix.size());
  size_t slash = rest.find('/');
  // Room for the slash, "xxxx/", 64 digits and the suffix, so that the subtraction below cannot
  // wrap around. For "a.b.c" the slash is at 5 and at least 5 + 1 + 5 + 64 + 6 = 81 characters are
  // needed.
  if (slash == std::string_view::npos || rest.size() < slash + 1 + 5 + 64 + kSuffix.size()) {
    return std::nullopt;
  }
  auto repo = ParseRepoName(rest.substr(0, slash));
  std::string_view hex = rest.substr(rest.size() - kSuffix.size() - 64, 64);
  if (!repo || !IsLowerHex(hex, 64)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(*repo), std::string(hex));
}

// Collects chunk names per repository and writes their records a batch at a time.
class ChunkRecorder {
 public:
  explicit ChunkRecorder(MetaStore& store) : store_(store) {}

  // RecordChunks takes one repository per call, hence a list for each. A full list is written at
  // once and emptied; a shorter one waits for Flush.
  Result<void> Add(const RepoName& repo, std::string hex) {
    auto& pending = pending_[repo.Full()];
    pending.first = repo;
    pending.second.push_back(std::move(hex));
    if (pending.second.size() >= kRecordBatch) {
      QEL_TRY(store_.RecordChunks(pending.first, pending.second));
      pending.second.clear();
    }
    return {};
  }

  // Must follow the last Add: no destructor writes what is still pending, so those records would
  // be lost.
  Result<void> Flush() {
    for (auto& [full, pending] : pending_) {
      QEL_TRY(store_.RecordChunks(pending.first, pending.second));
      pending.second.clear();
    }
    return {};
  }

 private:
  MetaStore& store_;
  // Keyed by the full name, as RepoName has no ordering. Its checked parts hold no dot, so two
  // repositories cannot share a key.
  std::map<std::string, std::pair<RepoName, std::vector<std::string>>> pending_;
};

}  // namespace

Result<MoveUp> MoveToRemoteStores(const fs::path& data_dir, const ServerConfig& config) {
  bool records = !config.database.empty();
  bool objects = config.objects.Enabled();
  if (!records && !objects) {
    return Fail("nothing to move: the configuration names no database and no bucket");
  }
  // With an error code the test does not throw; a path that cannot be examined is reported as
  // missing too.
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    return Errorf("data directory {} does not exist", data_dir.string());
  }
  QEL_TRY(MigrateDataDirectory(data_dir));
  // Declared before the stores and so destroyed after them: they close while the directory is
  // still locked.
  QEL_TRY_ASSIGN(UniqueFd lock, LockDataDirectory(data_dir));
  MoveUp out;

  // Needed even when only objects move, because the chunk records then go into this local
  // catalogue.
  QEL_TRY_ASSIGN(auto local_records, SqliteMetaStore::Open((data_dir / "meta.db").string()));
  std::unique_ptr<PgMetaStore> remote_records;
  if (records) {
    QEL_TRY_ASSIGN(remote_records, PgMetaStore::Open(config.database, 2));
  }
  if (objects) {
    QEL_TRY_ASSIGN(auto local, OpenObjectStore(data_dir));
    QEL_TRY_ASSIGN(auto bucket, S3ObjectStore::Open(config.objects));
    // The chunks are recorded where the servers will look for them.
    MetaStore& catalogue = remote_records ? static_cast<MetaStore&>(*remote_records)
                                          : static_cast<MetaStore&>(*local_records);
    // The repositories must exist before their chunks can be recorded.
    if (remote_records) {
      auto copied = local_records->ForEachRecord(
          [&](const Repository& r) -> Result<void> {
            QEL_TRY_ASSIGN(bool added, remote_records->ImportRepository(r));
            out.repositories += added ? 1 : 0;
            return {};
          },
          [](const VersionRecord&) -> Result<void> { return {}; });
      QEL_TRY(copied);
    }
    ChunkRecorder recorder(catalogue);
    auto listed = local->List("", [&](std::string_view name, uint64_t size) -> Result<void> {
      std::string key(name);
      QEL_TRY_ASSIGN(auto there, bucket->Size(key));
      // A chunk counted here still reaches the recorder below. That matters after an interrupted
      // run, which may have copied objects whose batch of records was never written. An object of
      // another size is published again.
      if (there && *there == size) {
        ++out.present;
      } else {
        QEL_TRY_ASSIGN(auto data, local->Read(key, size));
        if (!data) {
          // Returning here also skips the recorder, so no record is made for a chunk that was not
          // copied.
          return {};  // removed meanwhile: nothing to copy
        }
        QEL_TRY(bucket->Publish(
            key, ByteSpan(reinterpret_cast<const uint8_t*>(data->data()), data->size())));
        ++out.objects;
        out.bytes += data->size();
      }
      // Reached only once the object is in the bucket, since a record promises the object. Names
      // that are not chunks, such as indexes, are copied without a record.
      if (auto chunk = ChunkOf(name)) {
        QEL_TRY(recorder.Add(chunk->first, std::move(chunk->second)));
      }
      return {};
    });
    QEL_TRY(listed);
    // Writes the incomplete batches: of 2500 chunks in one repository, 2000 were recorded during
    // the listing and 500 are left.
    QEL_TRY(recorder.Flush());
  }
  if (remote_records) {
    auto copied = local_records->ForEachRecord(
        [&](const Repository& r) -> Result<void> {
          // Repeated here because the earlier pass runs only when a bucket is configured. After
          // that pass, repositories already added do not raise the count again.
          QEL_TRY_ASSIGN(bool added, remote_records->ImportRepository(r));
          out.repositories += added ? 1 : 0;
          return {};
        },
        [&](const VersionRecord& v) -> Result<void> {
          QEL_TRY_ASSIGN(bool added, remote_records->ImportVersion(v));
          out.versions += added ? 1 : 0;
          return {};
        });
    QEL_TRY(copied);
  }
  return out;
}

}  // namespace qel::server
