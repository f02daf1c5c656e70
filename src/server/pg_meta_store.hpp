#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/database_url.hpp"  // for callers: the URL it opens
#include "server/meta_store.hpp"

struct pg_conn;

namespace qel::server {

// The catalogue in a PostgreSQL database shared by any number of servers. Every change is one
// transaction; row locks and unique constraints decide between servers that change the same
// version at once, and the order of versions comes from a sequence of the database, so every
// server agrees on which commit is the latest.
//
// libpq connections are not safe to share between threads: each call borrows one connection
// of a pool for its duration. Connections are opened as calls need them, up to a maximum;
// further calls wait for a free one.
//
// A database that stops answering fails calls within bounds instead of holding them: connecting
// and logging in within connect_timeout, each answer within the session's statement_timeout plus
// connect_timeout (the database gives up on a statement first where it still can), and a wait
// for a free connection within the same. The connection of an answer that did not come is closed,
// never used again; the parameters are those of DatabaseConnectParams.
class PgMetaStore final : public MetaStore {
 public:
  // Connects to `url`, creating the tables on first use. Fails with "opening database
  // <redacted url>: <reason>" when the database cannot be reached, refuses the login, or was
  // set up by a newer schema.
  static Result<std::unique_ptr<PgMetaStore>> Open(const std::string& url, size_t max_connections);

  ~PgMetaStore() override;
  PgMetaStore(const PgMetaStore&) = delete;
  PgMetaStore& operator=(const PgMetaStore&) = delete;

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

  // Copies a record of another catalogue, all of its values kept, unless a repository of that
  // name (a version of that identifier, or of that repository, version, branch and system)
  // exists: copying again is harmless. Versions must be copied in the order of their last
  // change, oldest first, and after their repository. Returns whether the record was added.
  Result<bool> ImportRepository(const Repository& repo);
  Result<bool> ImportVersion(const VersionRecord& version);

 private:
  PgMetaStore(std::string url, size_t max_connections)
      : url_(std::move(url)), max_connections_(max_connections) {}

  // A connection and how long a call waits for each of its answers (0: for ever).
  struct Connection {
    pg_conn* conn = nullptr;
    std::chrono::milliseconds answer_bound{0};
  };

  // A connection of the pool, or a new one when none is idle and the pool is not full. Fails
  // when none comes free within the answer bound of the last connection opened.
  Result<Connection> Acquire();
  // Returns `conn` to the pool; a connection that broke, or whose answer did not come, is closed
  // instead.
  void Release(Connection conn);
  Result<Connection> Connect();

  // Runs `body` with a borrowed connection. When the connection turns out to be broken before
  // the first statement was answered (the database restarted since it was opened), or the
  // database cancelled the transaction as a deadlock, `body` runs once more on a fresh
  // connection: nothing of the first attempt was kept.
  template <class T, class F>
  Result<T> WithSession(F&& body);

  std::string url_;
  // The password of url_ as libpq reads it, removed from every message.
  std::string secret_;
  size_t max_connections_;

  // Guards idle_, open_ and wait_bound_; cv_ announces a released connection. Never held while
  // talking to the database.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Connection> idle_;
  size_t open_ = 0;
  // The answer bound of the last connection opened; until then the connect timeout's default.
  std::chrono::milliseconds wait_bound_{10000};
};

}  // namespace qel::server
