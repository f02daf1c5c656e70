/*
 * Keeps repositories, their versions and the chunks known to be stored behind a single SQLite
 * connection. Open prepares the connection and brings the tables up to date before handing the
 * store out. Later calls work under mu_: they bind values to short-lived Stmt objects, turn rows
 * into records, and use InTransaction where several statements must hold together. A version is
 * reserved first, may then have an index digest noted, and is committed last, found each time by
 * the id given at reservation. Chunk records pass through a queue so that concurrent callers share
 * one transaction.
 */
#include "server/sqlite_meta_store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include <sqlite3.h>

namespace qel::server {
namespace {

constexpr int kSchemaVersion = 1;

// seq is a change counter over the whole table: Reserve and Commit give the row they touch the
// highest seq plus one, and "latest" means the highest. versions_seq makes that maximum cheap to
// find, versions_by_seq serves lookups within one repository and branch. The status words recur in
// the queries below, and Reserve compares the stored one with kStatusCommitted, so they must
// agree.
constexpr const char* kSchema = R"sql(
CREATE TABLE repositories(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT NOT NULL,
  business TEXT NOT NULL,
  project TEXT NOT NULL,
  git TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(domain, business, project));
CREATE TABLE versions(
  id TEXT PRIMARY KEY,
  repository_id INTEGER NOT NULL REFERENCES repositories(id),
  version TEXT NOT NULL,
  branch TEXT NOT NULL,
  system TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('reserved', 'commited')),
  git_hash TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  build_time INTEGER NOT NULL,
  commit_time INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  UNIQUE(repository_id, version, branch, system));
CREATE INDEX versions_by_seq ON versions(repository_id, branch, seq);
CREATE INDEX versions_seq ON versions(seq);
)sql";

// The chunks known to be in the object store. Added after the first schema without a change of
// version: servers that do not know the table leave it alone, and a chunk missing from it is
// looked up in the object store.
constexpr const char* kChunkRecords = R"sql(
CREATE TABLE IF NOT EXISTS stored_chunks(
  repository_id INTEGER NOT NULL REFERENCES repositories(id),
  chunk TEXT NOT NULL,
  PRIMARY KEY(repository_id, chunk)) WITHOUT ROWID;
)sql";

// The digest of the last index uploaded for a version, empty when none was noted. Added like
// stored_chunks: servers that do not know the column leave it empty.
constexpr const char* kIndexDigest =
    "ALTER TABLE versions ADD COLUMN index_digest TEXT NOT NULL DEFAULT ''";

// ["a", "b"]: a list of hex digits for json_each.
std::string JsonList(const std::vector<std::string>& ids) {
  // The ids are not escaped, so a quote or backslash in one would break the JSON. Passing the list
  // as one text value keeps the SQL constant however many ids there are.
  std::string out = "[";
  for (const std::string& id : ids) {
    // Only the opening bracket is present before the first id, so size 1 means no comma yet: ab
    // and cd give ["ab","cd"], and no ids give [].
    out += out.size() > 1 ? ",\"" : "\"";
    out += id;
    out += '"';
  }
  return out + "]";
}

// ReadVersion reads these by position, so the order here and the column numbers there change
// together. The query must name its tables v and r.
constexpr const char* kVersionColumns =
    "v.id, r.domain, r.business, r.project, v.version, v.branch, v.system, v.status, "
    "v.git_hash, v.description, v.build_time, v.commit_time, v.created_at, v.updated_at";

// Read by position in ReadRepo; the query must call repositories r.
constexpr const char* kRepoColumns =
    "r.id, r.domain, r.business, r.project, r.git, r.description, r.created_at, r.updated_at";

// SQLite binds signed 64-bit values; larger counts mean "all of them" anyway.
int64_t Clamp(uint64_t v) {
  // A plain cast would make 2^63 negative, which SQLite takes as "no limit" in LIMIT and as zero
  // in OFFSET.
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

// One prepared statement, finalised on destruction. Every value reaches SQL through Bind.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // SQLite compiles the text here and does not need it afterwards, so callers may pass the
    // c_str() of a temporary string.
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int index, std::string_view text) {
    if (rc_ == SQLITE_OK) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of JsonList
      // may be gone before Step runs.
      rc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }
  Stmt& Bind(int index, int64_t value) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_int64(stmt_, index, value);
    }
    return *this;
  }

  // True when a row is available, false when the statement is done.
  Result<bool> Step() {
    // After the first failure no further bind reaches SQLite, so the connection's message still
    // describes that failure.
    if (rc_ != SQLITE_OK) {
      return Errorf("sqlite: {}", sqlite3_errmsg(db_));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc == SQLITE_DONE) {
      return false;
    }
    return Errorf("sqlite: {}", sqlite3_errmsg(db_));
  }
  // For statements whose rows do not matter: whether a row came back is dropped and only a failure
  // is passed on.
  Result<void> Run() {
    QEL_TRY(Step());
    return {};
  }

  std::string Text(int col) const {
    // The text is fetched before its length because fetching may convert the value, and the length
    // must be that of the converted form. A NULL column reads as an empty string.
    const auto* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // Makes the statement ready to run again with new values.
  void Reset() {
    if (rc_ == SQLITE_OK) {
      sqlite3_reset(stmt_);
    }
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // The result of preparing, later replaced by that of the latest bind; once it is an error it
  // stays.
  int rc_;
};

VersionRecord ReadVersion(const Stmt& s) {
  VersionRecord v;
  v.id = s.Text(0);
  v.name = RepoName{s.Text(1), s.Text(2), s.Text(3)};
  v.version = s.Text(4);
  v.branch = s.Text(5);
  v.system = s.Text(6);
  v.status = s.Text(7);
  v.git_hash = s.Text(8);
  v.description = s.Text(9);
  v.build_time = s.Int(10);
  v.commit_time = s.Int(11);
  v.created_at = s.Int(12);
  v.updated_at = s.Int(13);
  return v;
}

Repository ReadRepo(const Stmt& s) {
  Repository r;
  r.id = static_cast<uint64_t>(s.Int(0));
  r.name = RepoName{s.Text(1), s.Text(2), s.Text(3)};
  r.git = s.Text(4);
  r.description = s.Text(5);
  r.created_at = s.Int(6);
  r.updated_at = s.Int(7);
  return r;
}

}  // namespace

Result<std::unique_ptr<SqliteMetaStore>> SqliteMetaStore::Open(const std::string& path) {
  auto fail = [&](std::string reason) { return Errorf("opening database {}: {}", path, reason); };
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking of the connection, so mu_ alone keeps threads apart.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // Without one, the text comes from the code, and closing null does nothing.
    std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(reason);
  }
  // From here the store owns the connection, so each failing return below closes it through the
  // destructor.
  std::unique_ptr<SqliteMetaStore> store(new SqliteMetaStore(db));
  constexpr int kBusyMillis = 5000;
  sqlite3_busy_timeout(db, kBusyMillis);
  auto setup = [&]() -> Result<int64_t> {
    {
      Stmt mode(db, "PRAGMA journal_mode=WAL");
      QEL_TRY_ASSIGN(bool row, mode.Step());
      if (!row || mode.Text(0) != "wal") {
        return Errorf("cannot switch to WAL mode");
      }
    }
    // These run before the transaction below, since SQLite ignores a change of foreign_keys inside
    // one.
    for (const char* pragma : {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
      QEL_TRY(store->Exec(pragma));
    }
    // Read and created in one transaction, so that two processes opening a new file create the
    // tables once.
    return store->InTransaction<int64_t>([&]() -> Result<int64_t> {
      int64_t found = 0;
      {
        Stmt version(db, "PRAGMA user_version");
        QEL_TRY_ASSIGN(bool row, version.Step());
        found = row ? version.Int(0) : 0;
      }
      // A new file has user_version 0. Tables and version number are committed together, so a
      // crash cannot leave the tables behind with version 0, which would make the next open try to
      // create them again.
      if (found == 0) {
        QEL_TRY(store->Exec(kSchema));
        QEL_TRY(store->Exec("PRAGMA user_version=1"));
      }
      QEL_TRY(store->Exec(kChunkRecords));
      {
        // ALTER TABLE has no "IF NOT EXISTS" for columns, so the table's column list is asked
        // first; adding the column twice would fail.
        Stmt column(db, "SELECT 1 FROM pragma_table_info('versions') WHERE name='index_digest'");
        QEL_TRY_ASSIGN(bool present, column.Step());
        if (!present) {
          QEL_TRY(store->Exec(kIndexDigest));
        }
      }
      // The version as found before any creation, so 0 for a new file.
      return found;
    });
  };
  // Connections opening a new file together can meet in the switch to WAL mode, where SQLite
  // answers "locked" at once instead of waiting (each holds the lock the other needs). Those
  // steps only set up what is missing, so they are simply tried again.
  const std::string busy = fmt::format("sqlite: {}", sqlite3_errstr(SQLITE_BUSY));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMillis);
  auto schema = setup();
  for (int attempt = 1;
       !schema && schema.error().message() == busy && std::chrono::steady_clock::now() < deadline;
       ++attempt) {
    // Waits 1 ms, then 2 ms, and so on up to 20 ms between attempts. The deadline only stops new
    // attempts; one already running may still wait out its busy timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 20)));
    schema = setup();
  }
  if (!schema) {
    return fail(schema.error().message());
  }
  // With version 1 here, a new file (0) and a current one (1) pass, while 2 is refused.
  if (*schema > kSchemaVersion) {
    return fail(
        fmt::format("schema version {} is newer than this server's {}", *schema, kSchemaVersion));
  }
  return store;
}

// SQLite will not close a connection with unfinished statements; each Stmt is a local of the call
// using it, so none is left by now.
SqliteMetaStore::~SqliteMetaStore() { sqlite3_close(db_); }

// For fixed SQL without values or needed rows. Unlike a Stmt, which compiles only the first
// statement of its text, this runs several in a row, as kSchema requires.
Result<void> SqliteMetaStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before it is freed, since SQLite allocated it.
    std::string text = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return Errorf("sqlite: {}", text);
  }
  return {};
}

template <class T, class F>
Result<T> SqliteMetaStore::InTransaction(F&& body) {
  // IMMEDIATE takes the write lock at the start, so what the body reads cannot be changed by
  // another connection before it writes. Apart from Open, where no other thread has the store yet,
  // callers hold mu_. Calls must not nest: SQLite rejects a BEGIN inside a transaction.
  QEL_TRY(Exec("BEGIN IMMEDIATE"));
  // Statements local to the body are finalised when it returns, so none is still running at
  // COMMIT.
  Result<T> result = body();
  if (!result) {
    // The transaction may already be gone after some errors; the rollback's own failure then
    // says nothing new.
    (void)Exec("ROLLBACK");
    return result;
  }
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail; hence
  // the rollback here too.
  if (auto committed = Exec("COMMIT"); !committed) {
    (void)Exec("ROLLBACK");
    return Fail(std::move(committed).error());
  }
  return result;
}

// Finds or creates the repository, then the version row, in one transaction, so a failure leaves
// neither behind. A new key gets a new row, a key that is only reserved is taken over under
// new_id, and a committed one is left untouched.
Result<Reservation> SqliteMetaStore::Reserve(const VersionKey& key, const std::string& new_id,
                                             int64_t now) {
  std::scoped_lock lock(mu_);
  return InTransaction<Reservation>([&]() -> Result<Reservation> {
    int64_t repo_id = 0;
    {
      Stmt find(db_, "SELECT id FROM repositories WHERE domain=?1 AND business=?2 AND project=?3");
      find.Bind(1, key.name.domain).Bind(2, key.name.business).Bind(3, key.name.project);
      QEL_TRY_ASSIGN(bool found, find.Step());
      if (found) {
        repo_id = find.Int(0);
      }
    }
    // AUTOINCREMENT ids start at 1, so 0 can stand for "not found".
    if (repo_id == 0) {
      Stmt insert(db_,
                  "INSERT INTO repositories(domain, business, project, created_at, updated_at) "
                  "VALUES(?1, ?2, ?3, ?4, ?4)");
      insert.Bind(1, key.name.domain).Bind(2, key.name.business).Bind(3, key.name.project);
      insert.Bind(4, now);
      QEL_TRY(insert.Run());
      repo_id = sqlite3_last_insert_rowid(db_);
    }
    Reservation out;
    {
      Stmt existing(db_,
                    "SELECT id, status FROM versions WHERE repository_id=?1 AND version=?2 AND "
                    "branch=?3 AND system=?4");
      existing.Bind(1, repo_id).Bind(2, key.version).Bind(3, key.branch).Bind(4, key.system);
      QEL_TRY_ASSIGN(bool found, existing.Step());
      if (found) {
        if (existing.Text(1) == kStatusCommitted) {
          // Already committed: the result goes back without setting reserved or superseded_id.
          return out;
        }
        out.superseded_id = existing.Text(0);
      }
    }
    if (out.superseded_id.empty()) {
      // The first version ever gets seq 1, because MAX over no rows is NULL and COALESCE turns it
      // into 0; with a highest seq of 7 the new row gets 8.
      Stmt insert(db_,
                  "INSERT INTO versions(id, repository_id, version, branch, system, status, "
                  "build_time, created_at, updated_at, seq) VALUES(?1, ?2, ?3, ?4, ?5, "
                  "'reserved', ?6, ?6, ?6, COALESCE((SELECT MAX(seq) FROM versions), 0) + 1)");
      insert.Bind(1, new_id).Bind(2, repo_id).Bind(3, key.version).Bind(4, key.branch);
      insert.Bind(5, key.system).Bind(6, now);
      QEL_TRY(insert.Run());
    } else {
      // The row stays and its id changes, so a later NoteIndex or Commit with the old id matches
      // nothing and returns false. The noted digest belonged to the earlier reservation and is
      // cleared, or it would block a commit with a different index.
      Stmt update(
          db_,
          "UPDATE versions SET id=?1, build_time=?2, created_at=?2, updated_at=?2, "
          "index_digest='', seq=COALESCE((SELECT MAX(seq) FROM versions), 0) + 1 WHERE id=?3");
      update.Bind(1, new_id).Bind(2, now).Bind(3, out.superseded_id);
      QEL_TRY(update.Run());
    }
    out.reserved = true;
    return out;
  });
}

Result<std::optional<VersionRecord>> SqliteMetaStore::FindById(const std::string& id) {
  std::scoped_lock lock(mu_);
  Stmt s(db_, fmt::format("SELECT {} FROM versions v JOIN repositories r ON r.id=v.repository_id "
                          "WHERE v.id=?1",
                          kVersionColumns)
                  .c_str());
  s.Bind(1, id);
  QEL_TRY_ASSIGN(bool found, s.Step());
  if (!found) {
    return std::nullopt;
  }
  return ReadVersion(s);
}

// The conditions sit in the UPDATE itself: the id must exist, still be reserved, and have either
// no noted digest or the one given. Otherwise no row changes and the result is false, not an
// error. A build_time of 0 keeps the times set by Reserve: a row reserved at 1000 stays at 1000,
// while 1200 replaces both build_time and created_at.
Result<bool> SqliteMetaStore::Commit(const CommitValues& values) {
  std::scoped_lock lock(mu_);
  return InTransaction<bool>([&]() -> Result<bool> {
    Stmt update(db_,
                "UPDATE versions SET status='commited', git_hash=?2, description=?3, "
                "build_time=CASE WHEN ?4 != 0 THEN ?4 ELSE build_time END, "
                "created_at=CASE WHEN ?4 != 0 THEN ?4 ELSE created_at END, "
                "commit_time=?5, updated_at=?5, index_digest=?6, "
                "seq=COALESCE((SELECT MAX(seq) FROM versions), 0) + 1 "
                "WHERE id=?1 AND status='reserved' AND index_digest IN ('', ?6)");
    update.Bind(1, values.id).Bind(2, values.git_hash).Bind(3, values.description);
    update.Bind(4, values.build_time).Bind(5, values.now).Bind(6, values.index_digest);
    QEL_TRY(update.Run());
    // Read before the next UPDATE runs, which would replace the count.
    if (sqlite3_changes(db_) != 1) {
      return false;
    }
    Stmt touch(db_,
               "UPDATE repositories SET updated_at=?2 WHERE id=(SELECT repository_id FROM "
               "versions WHERE id=?1)");
    touch.Bind(1, values.id).Bind(2, values.now);
    QEL_TRY(touch.Run());
    return true;
  });
}

// A later digest replaces an earlier one. False means the id is unknown or no longer reserved. seq
// stays as it is, so noting an index does not alter which version is latest.
Result<bool> SqliteMetaStore::NoteIndex(const std::string& id, const std::string& digest) {
  std::scoped_lock lock(mu_);
  Stmt update(db_, "UPDATE versions SET index_digest=?2 WHERE id=?1 AND status='reserved'");
  update.Bind(1, id).Bind(2, digest);
  QEL_TRY(update.Run());
  // The count belongs to the connection's last change; holding mu_ keeps another thread's write
  // from getting in between.
  return sqlite3_changes(db_) == 1;
}

Result<std::optional<VersionRecord>> SqliteMetaStore::FindVersion(const VersionKey& key) {
  std::scoped_lock lock(mu_);
  std::string sql = fmt::format(
      "SELECT {} FROM versions v JOIN repositories r ON r.id=v.repository_id WHERE r.domain=?1 "
      "AND r.business=?2 AND r.project=?3 AND v.branch=?4 AND v.system=?5 AND {}",
      kVersionColumns,
      key.version.empty() ? "v.status='commited' ORDER BY v.seq DESC LIMIT 1" : "v.version=?6");
  Stmt s(db_, sql.c_str());
  s.Bind(1, key.name.domain).Bind(2, key.name.business).Bind(3, key.name.project);
  s.Bind(4, key.branch).Bind(5, key.system);
  // ?6 exists only in the named form; binding it in the other would be a range error and make Step
  // fail.
  if (!key.version.empty()) {
    s.Bind(6, key.version);
  }
  QEL_TRY_ASSIGN(bool found, s.Step());
  if (!found) {
    return std::nullopt;
  }
  return ReadVersion(s);
}

namespace {

// The rows of `s`, read with `read`, as the page of a listing of `total` matches that starts at
// `offset`.
template <class T, class Read>
Result<Page<T>> CollectPage(Stmt& s, uint64_t total, uint64_t offset, Read read) {
  Page<T> page;
  for (;;) {
    QEL_TRY_ASSIGN(bool row, s.Step());
    if (!row) {
      break;
    }
    page.items.push_back(read(s));
  }
  page.has_prev = offset > 0 && total > 0;
  // The first test keeps the unsigned subtraction from wrapping when the offset lies past the end.
  // With 25 matches, offset 10 and 10 items, 15 > 10 means more follow; offset 20 with 5 items
  // gives 5 > 5, so it is the last page.
  page.has_next = offset < total && total - offset > page.items.size();
  return page;
}

}  // namespace

Result<Page<VersionRecord>> SqliteMetaStore::ListVersions(const VersionQuery& query) {
  std::scoped_lock lock(mu_);
  // Shared by the count and the page so that both see the same matches. An empty ?5 switches the
  // system filter off, and ?6=0 lets reserved versions through. The page query adds its own values
  // from ?7 on.
  constexpr const char* kWhere =
      "FROM versions v JOIN repositories r ON r.id=v.repository_id WHERE r.domain=?1 AND "
      "r.business=?2 AND r.project=?3 AND v.branch=?4 AND (?5='' OR v.system=?5) AND "
      "(?6=0 OR v.status='commited')";
  auto bind = [&](Stmt& s) {
    s.Bind(1, query.name.domain).Bind(2, query.name.business).Bind(3, query.name.project);
    s.Bind(4, query.branch).Bind(5, query.system).Bind(6, int64_t{query.committed_only ? 1 : 0});
  };
  Stmt count(db_, fmt::format("SELECT COUNT(*) {}", kWhere).c_str());
  bind(count);
  // COUNT always yields one row, so only a failure needs checking.
  QEL_TRY(count.Step());
  auto total = static_cast<uint64_t>(count.Int(0));

  Stmt s(db_,
         fmt::format("SELECT {} {} ORDER BY v.seq DESC LIMIT ?7 OFFSET ?8", kVersionColumns, kWhere)
             .c_str());
  bind(s);
  s.Bind(7, Clamp(query.limit)).Bind(8, Clamp(query.offset));
  return CollectPage<VersionRecord>(s, total, query.offset, ReadVersion);
}

Result<Page<Repository>> SqliteMetaStore::ListRepos(const RepoQuery& query) {
  std::scoped_lock lock(mu_);
  // substr() compares bytes exactly; LIKE would treat "_", which names may contain, as a
  // wildcard.
  constexpr const char* kWhere =
      "FROM repositories r WHERE substr(r.domain, 1, length(?1))=?1 AND "
      "substr(r.business, 1, length(?2))=?2 AND substr(r.project, 1, length(?3))=?3";
  auto bind = [&](Stmt& s) {
    s.Bind(1, query.domain).Bind(2, query.business).Bind(3, query.project);
  };
  Stmt count(db_, fmt::format("SELECT COUNT(*) {}", kWhere).c_str());
  bind(count);
  QEL_TRY(count.Step());
  auto total = static_cast<uint64_t>(count.Int(0));

  Stmt s(db_, fmt::format("SELECT {} {} ORDER BY r.domain, r.business, r.project LIMIT ?4 "
                          "OFFSET ?5",
                          kRepoColumns, kWhere)
                  .c_str());
  bind(s);
  s.Bind(4, Clamp(query.limit)).Bind(5, Clamp(query.offset));
  return CollectPage<Repository>(s, total, query.offset, ReadRepo);
}

// Matches the three parts exactly, where ListRepos takes them as prefixes.
Result<std::optional<Repository>> SqliteMetaStore::FindRepo(const RepoName& name) {
  std::scoped_lock lock(mu_);
  Stmt s(db_, fmt::format("SELECT {} FROM repositories r WHERE r.domain=?1 AND r.business=?2 "
                          "AND r.project=?3",
                          kRepoColumns)
                  .c_str());
  s.Bind(1, name.domain).Bind(2, name.business).Bind(3, name.project);
  QEL_TRY_ASSIGN(bool found, s.Step());
  if (!found) {
    return std::nullopt;
  }
  return ReadRepo(s);
}

Result<void> SqliteMetaStore::RecordChunks(const RepoName& name,
                                           const std::vector<std::string>& ids) {
  if (ids.empty()) {
    return {};
  }
  // Shared between this caller and the queue or batch, so that whichever thread writes the batch
  // can leave the result where the caller reads it.
  auto entry = std::make_shared<RecordBatchEntry>(RecordBatchEntry{name, ids, false, {}});
  std::unique_lock lock(record_mu_);
  record_queue_.push_back(entry);
  while (!entry->done) {
    // Records arriving during a write pile up for the next batch: if A is writing when B and C
    // arrive, one of them later writes both in a single transaction.
    if (record_writing_) {
      record_cv_.wait(lock);
      continue;
    }
    // Nobody is writing: write what has queued up, this caller's records among it.
    record_writing_ = true;
    // This caller's entry is surely in the batch: it is not done and no write is running, so it is
    // still queued.
    auto batch = std::exchange(record_queue_, {});
    // Released during the write so that others can queue meanwhile; it also means record_mu_ is
    // not held while waiting for mu_.
    lock.unlock();
    Result<void> written = WriteRecords(batch);
    lock.lock();
    for (const auto& queued : batch) {
      // The batch is one transaction, so its outcome holds for each entry: if one insert fails,
      // the callers in that batch all get the error.
      queued->done = true;
      queued->result = written;
    }
    record_writing_ = false;
    record_cv_.notify_all();
  }
  return entry->result;
}

Result<void> SqliteMetaStore::WriteRecords(
    const std::vector<std::shared_ptr<RecordBatchEntry>>& entries) {
  std::scoped_lock lock(mu_);
  return InTransaction<void>([&]() -> Result<void> {
    // A chunk already recorded is skipped by OR IGNORE. If the repository does not exist, the
    // SELECT yields no rows, so nothing is recorded and the call still succeeds.
    Stmt s(db_,
           "INSERT OR IGNORE INTO stored_chunks(repository_id, chunk) SELECT r.id, j.value FROM "
           "repositories r, json_each(?4) j WHERE r.domain=?1 AND r.business=?2 AND "
           "r.project=?3");
    for (const auto& entry : entries) {
      s.Reset();
      s.Bind(1, entry->name.domain).Bind(2, entry->name.business).Bind(3, entry->name.project);
      s.Bind(4, JsonList(entry->ids));
      QEL_TRY(s.Run());
    }
    return {};
  });
}

// Returns the ids without a record, in the order given, because json_each's key is the position in
// the list. For an unknown repository the subquery is NULL and matches no record, so all ids come
// back.
Result<std::vector<std::string>> SqliteMetaStore::UnrecordedChunks(
    const RepoName& name, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) {
    return out;
  }
  std::scoped_lock lock(mu_);
  Stmt s(db_,
         "SELECT j.value FROM json_each(?4) j WHERE NOT EXISTS (SELECT 1 FROM stored_chunks c "
         "WHERE c.repository_id=(SELECT id FROM repositories WHERE domain=?1 AND business=?2 "
         "AND project=?3) AND c.chunk=j.value) ORDER BY j.key");
  s.Bind(1, name.domain).Bind(2, name.business).Bind(3, name.project).Bind(4, JsonList(ids));
  for (;;) {
    QEL_TRY_ASSIGN(bool row, s.Step());
    if (!row) {
      return out;
    }
    out.push_back(s.Text(0));
  }
}

// Removes the records only; ids without one are passed over, and an unknown repository makes it a
// successful call that deletes nothing.
Result<void> SqliteMetaStore::ForgetChunks(const RepoName& name,
                                           const std::vector<std::string>& ids) {
  if (ids.empty()) {
    return {};
  }
  std::scoped_lock lock(mu_);
  Stmt s(db_,
         "DELETE FROM stored_chunks WHERE repository_id=(SELECT id FROM repositories WHERE "
         "domain=?1 AND business=?2 AND project=?3) AND chunk IN (SELECT value FROM "
         "json_each(?4))");
  s.Bind(1, name.domain).Bind(2, name.business).Bind(3, name.project).Bind(4, JsonList(ids));
  return s.Run();
}

// No value means the id is unknown, an empty string that no digest is noted for it.
Result<std::optional<std::string>> SqliteMetaStore::IndexDigest(const std::string& id) {
  std::scoped_lock lock(mu_);
  Stmt s(db_, "SELECT index_digest FROM versions WHERE id=?1");
  s.Bind(1, id);
  QEL_TRY_ASSIGN(bool found, s.Step());
  if (!found) {
    return std::nullopt;
  }
  return s.Text(0);
}

Result<void> SqliteMetaStore::ForEachRecord(
    const std::function<Result<void>(const Repository&)>& repo,
    const std::function<Result<void>(const VersionRecord&)>& version) {
  // Held while the callbacks run, so they must not call back into this store: mu_ is not recursive
  // and the thread would wait for itself.
  std::scoped_lock lock(mu_);
  {
    Stmt s(db_, fmt::format("SELECT {} FROM repositories r ORDER BY r.id", kRepoColumns).c_str());
    for (;;) {
      QEL_TRY_ASSIGN(bool row, s.Step());
      if (!row) {
        break;
      }
      QEL_TRY(repo(ReadRepo(s)));
    }
  }
  Stmt s(db_, fmt::format("SELECT {} FROM versions v JOIN repositories r ON r.id=v.repository_id "
                          "ORDER BY v.seq",
                          kVersionColumns)
                  .c_str());
  for (;;) {
    QEL_TRY_ASSIGN(bool row, s.Step());
    if (!row) {
      return {};
    }
    QEL_TRY(version(ReadVersion(s)));
  }
}

}  // namespace qel::server
