#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/meta_store.hpp"

struct sqlite3;

namespace qel::server {

// The catalogue in one SQLite database file in WAL mode with full synchronisation: a change is
// on disk before the call that made it returns, and a crash at any moment leaves the database
// as it was before or after each call. One connection serves all threads in turn.
class SqliteMetaStore final : public MetaStore {
 public:
  // Opens the database at `path`, creating it and its tables when absent. Fails with
  // "opening database <path>: <reason>" when the file cannot be opened, is not a database, or
  // was written by a newer schema.
  static Result<std::unique_ptr<SqliteMetaStore>> Open(const std::string& path);

  ~SqliteMetaStore() override;
  SqliteMetaStore(const SqliteMetaStore&) = delete;
  SqliteMetaStore& operator=(const SqliteMetaStore&) = delete;

  Result<Reservation> Reserve(const VersionKey& key, const std::string& new_id,
                              int64_t now) override;
  Result<std::optional<VersionRecord>> FindById(const std::string& id) override;
  Result<bool> Commit(const CommitValues& values) override;
  Result<bool> NoteIndex(const std::string& id, const std::string& digest) override;
  Result<std::optional<VersionRecord>> FindVersion(const VersionKey& key) override;
  Result<Page<VersionRecord>> ListVersions(const VersionQuery& query) override;
  Result<Page<Repository>> ListRepos(const RepoQuery& query) override;
  Result<std::optional<Repository>> FindRepo(const RepoName& name) override;
  Result<void> RecordChunks(const RepoName& name, const std::vector<std::string>& ids) override;
  Result<std::vector<std::string>> UnrecordedChunks(const RepoName& name,
                                                    const std::vector<std::string>& ids) override;
  Result<void> ForgetChunks(const RepoName& name, const std::vector<std::string>& ids) override;
  Result<std::optional<std::string>> IndexDigest(const std::string& id) override;

  // Calls `repo` for every repository in the order of creation, then `version` for every
  // version in the order of their last change, oldest first: the order a copy must keep for
  // "latest" to mean the same. Stops at the first failure of either.
  Result<void> ForEachRecord(const std::function<Result<void>(const Repository&)>& repo,
                             const std::function<Result<void>(const VersionRecord&)>& version);

 private:
  explicit SqliteMetaStore(sqlite3* db) : db_(db) {}

  // Chunk records waiting to be written, and the outcome once they are.
  struct RecordBatchEntry {
    RepoName name;
    std::vector<std::string> ids;
    bool done = false;
    Result<void> result;
  };

  Result<void> Exec(const char* sql);
  // Writes the records of `entries` in one transaction.
  Result<void> WriteRecords(const std::vector<std::shared_ptr<RecordBatchEntry>>& entries);
  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back when it fails.
  template <class T, class F>
  Result<T> InTransaction(F&& body);

  // Guards db_: SQLite statements of one connection must not interleave between threads.
  std::mutex mu_;
  sqlite3* db_;

  // Group commit of chunk records: each upload records its chunk, and one flushed transaction
  // per record would cap uploads at the disk's flush rate. Callers queue their records; one of
  // them writes everything queued so far in one transaction while the others wait for it.
  std::mutex record_mu_;
  std::condition_variable record_cv_;
  std::vector<std::shared_ptr<RecordBatchEntry>> record_queue_;
  bool record_writing_ = false;
};

}  // namespace qel::server
