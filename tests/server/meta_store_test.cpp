// The catalogue shared by several servers: each store here is what one server process would
// open on the same database (SQLite file or PostgreSQL database), used from several threads.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "pg_cluster.hpp"
#include "server/pg_meta_store.hpp"
#include "server/sqlite_meta_store.hpp"
#include <libpq-fe.h>
#include <sqlite3.h>

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

// Parses the name with value(), so a malformed name fails the test at once instead of yielding a
// bad key. An empty version serves two purposes below: FindVersion then looks up the latest
// commit, and the chunk tests use such a key only to get at its parsed name.
VersionKey Key(const std::string& version, const std::string& name = "x.y.z") {
  return VersionKey{ParseRepoName(name).value(), version, "prod", "linux.amd64"};
}

// A version identifier: 32 hex digits, distinct for distinct `n`.
std::string Id(int n) { return fmt::format("{:032x}", n); }

// Runs each test against the backend given as its parameter. Stores that a test opens share one
// catalogue, either the file meta.db in the test's temporary directory or the database made in
// SetUp, so what one store writes another must see.
class MetaStoreTest : public qel::testing::TempDirTest,
                      public ::testing::WithParamInterface<MetaBackend> {
 protected:
  // Only the PostgreSQL run needs a database of its own. For SQLite url_ stays empty and the
  // temporary directory keeps the tests apart.
  void SetUp() override {
    if (GetParam() == MetaBackend::kPostgres) {
      url_ = NewTestDatabase();
    }
  }

  // A new store on the test's catalogue, as another server would open it.
  std::unique_ptr<MetaStore> Open() {
    // A Result needs a starting value; both branches below replace it, so this error does not
    // reach a caller.
    Result<std::unique_ptr<MetaStore>> store = Fail("unreachable");
    if (GetParam() == MetaBackend::kSqlite) {
      store = SqliteMetaStore::Open(dir_ / "meta.db");
    } else {
      // The number is the size of the store's connection pool. Four lets several threads of a test
      // be inside the database at the same time.
      store = PgMetaStore::Open(url_, 4);
    }
    // An ASSERT macro cannot be used here, because it returns without a value and this function
    // returns one. A failed open is recorded and gives null, so callers check the pointer before
    // they use it.
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  // Sets the schema version recorded in the catalogue, as a newer server would leave it.
  void SetSchemaVersion(int version) {
    // A fatal assertion in here ends only this helper, not the test that called it. The caller
    // therefore wraps the call in ASSERT_NO_FATAL_FAILURE.
    if (GetParam() == MetaBackend::kSqlite) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir_ / "meta.db").c_str(), &db), SQLITE_OK);
      std::string sql = fmt::format("PRAGMA user_version={}", version);
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      return;
    }
    PGconn* conn = PQconnectdb(url_.c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    // There is no WHERE clause, so the update covers whatever rows the table holds. The table must
    // already exist, which means a store has to have been opened on this database first.
    std::string sql = fmt::format("UPDATE schema_version SET version={}", version);
    PGresult* r = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    // libpq leaves the result to its caller, who has to clear it separately from closing the
    // connection.
    PQclear(r);
    PQfinish(conn);
  }

  // What the catalogue's messages call it.
  std::string Location() const {
    return GetParam() == MetaBackend::kSqlite ? dir_ / "meta.db" : RedactDatabaseUrl(url_);
  }

  // Empty in the SQLite run.
  std::string url_;
};

TEST_P(MetaStoreTest, RecordsOutliveTheStoreAndTheSchemaIsCreatedOnce) {
  {
    // The inner scope destroys the first store before the second is opened, so the values read
    // afterwards can come only from the catalogue and not from anything held in memory.
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Reserve(Key("1"), Id(1), 100).value().reserved);
    ASSERT_TRUE(store->Commit(CommitValues{Id(1), "hash", "text", 0, 200, ""}).value());
  }
  auto store = Open();
  ASSERT_TRUE(store);
  auto v = store->FindById(Id(1));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // A lookup has two layers. The outer Result says whether the call worked, and the inner optional
  // says whether there is such a version.
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ((*v)->status, kStatusCommitted);
  EXPECT_EQ((*v)->git_hash, "hash");
  // 100 is the time passed to Reserve and 200 the one passed to Commit; committing must leave the
  // first untouched.
  EXPECT_EQ((*v)->build_time, 100);
  EXPECT_EQ((*v)->commit_time, 200);
}

// Lets four threads open stores on a catalogue that has no schema yet, then uses every store once.
// An open that lost the race to create the schema must still return a working store.
TEST_P(MetaStoreTest, StoresOpeningAnEmptyCatalogueTogetherCreateItOnce) {
  constexpr int kStores = 4;
  std::vector<std::unique_ptr<MetaStore>> stores(kStores);
  // The latch holds each thread until the fourth has arrived, so the opens overlap as far as the
  // scheduler allows.
  std::latch start(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element and the vector was sized beforehand, so no lock is
      // needed. The results are read after the joins.
      stores[static_cast<size_t>(i)] = Open();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < kStores; ++i) {
    ASSERT_TRUE(stores[static_cast<size_t>(i)]) << "store " << i;
    auto r = stores[static_cast<size_t>(i)]->Reserve(Key(std::to_string(i)), Id(i), 100);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->reserved);
  }
  // The four reservations are versions 0 to 3 of the same repository, so the listing must show one
  // repository and not four.
  auto repos = stores[0]->ListRepos(RepoQuery{"", "", "", 10, 0});
  ASSERT_TRUE(repos.has_value()) << repos.error().message();
  EXPECT_EQ(repos->items.size(), 1u);
}

TEST_P(MetaStoreTest, NewerSchemaIsRefused) {
  // Creates the schema. The temporary store is gone at the end of this statement, before the
  // recorded version is changed.
  ASSERT_TRUE(Open());
  ASSERT_NO_FATAL_FAILURE(SetSchemaVersion(2));
  // Calls the backends directly, because Open() would record the expected refusal as a test
  // failure.
  auto store = GetParam() == MetaBackend::kSqlite
                   ? Result<std::unique_ptr<MetaStore>>(SqliteMetaStore::Open(dir_ / "meta.db"))
                   : Result<std::unique_ptr<MetaStore>>(PgMetaStore::Open(url_, 1));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(),
            "opening database " + Location() + ": schema version 2 is newer than this server's 1");
}

// Repeats a race between four commits of one reservation. Losing is not an error: a losing call
// returns a value, and that value is false.
TEST_P(MetaStoreTest, RacingCommitsOfOneReservationHaveExactlyOneWinner) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string id = Id(round);
    ASSERT_TRUE(a->Reserve(Key(std::to_string(round)), id, 100).value().reserved);
    // Two threads on each store, as two servers with several workers each.
    MetaStore* stores[] = {a.get(), b.get(), a.get(), b.get()};
    std::vector<Result<bool>> results(4, false);
    std::latch start(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread commits its own hash, so the stored row shows whose commit took effect. If
        // results[2] is the true one, the row must hold "h2"; any other hash would mean that a
        // losing commit had written too.
        results[i] = stores[i]->Commit(CommitValues{id, "h" + std::to_string(i), "", 0, 200, ""});
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    int winners = 0;
    size_t winner = 0;
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(results[i].has_value()) << results[i].error().message();
      if (*results[i]) {
        ++winners;
        winner = i;
      }
    }
    EXPECT_EQ(winners, 1);
    auto v = b->FindById(id).value();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->status, kStatusCommitted);
    EXPECT_EQ(v->git_hash, "h" + std::to_string(winner));
  }
}

// Races a commit through one store against a new reservation of the same key through the other,
// and accepts either outcome as long as the two results and the stored row agree.
TEST_P(MetaStoreTest, ReservationRacingACommitEitherFindsItCommittedOrReplacesIt) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  int commits_won = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    VersionKey key = Key(std::to_string(round));
    // Rounds share one catalogue, so their identifiers must not overlap: round 3 uses 6 and 7,
    // round 4 uses 8 and 9.
    std::string first = Id(2 * round);
    std::string second = Id(2 * round + 1);
    ASSERT_TRUE(a->Reserve(key, first, 100).value().reserved);
    Result<bool> committed = false;
    Result<Reservation> reserved = Reservation{};
    std::latch start(2);
    std::thread commit([&] {
      start.arrive_and_wait();
      committed = a->Commit(CommitValues{first, "", "", 0, 200, ""});
    });
    std::thread reserve([&] {
      start.arrive_and_wait();
      reserved = b->Reserve(key, second, 300);
    });
    commit.join();
    reserve.join();
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    ASSERT_TRUE(reserved.has_value()) << reserved.error().message();
    // Both calls succeed as calls, and their answers must differ. Commit true with reserved false
    // means the version was already committed; commit false with reserved true means the
    // reservation had been replaced first.
    EXPECT_NE(*committed, reserved->reserved) << "exactly one of the two must take effect";
    auto v = a->FindVersion(key).value();
    ASSERT_TRUE(v.has_value());
    if (*committed) {
      ++commits_won;
      EXPECT_EQ(v->id, first);
      EXPECT_EQ(v->status, kStatusCommitted);
    } else {
      EXPECT_EQ(reserved->superseded_id, first);
      EXPECT_EQ(v->id, second);
      EXPECT_EQ(v->status, kStatusReserved);
      // The replaced reservation is gone altogether, so its identifier finds nothing, although the
      // key still finds a version.
      EXPECT_FALSE(a->FindById(first).value().has_value());
    }
  }
  // Which side wins is up to the scheduler; this only shows what was exercised.
  RecordProperty("commits_won", commits_won);
}

// Checks the rule that ties a commit to the index it examined: it takes effect if no digest was
// noted, or if the last one noted equals the digest it passes.
TEST_P(MetaStoreTest, CommitHappensOnlyWhileItsIndexIsTheLastOneNoted) {
  auto store = Open();
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::vector<std::string> noted;  // digests noted one after another before the commit
    std::string checked;             // the digest of the index the commit checked
    bool committed;
  };
  const Case cases[] = {
      {"nothing noted (a row from before digests were kept)", {}, "aa", true},
      {"the checked index is the last one noted", {"aa"}, "aa", true},
      {"another index was noted after the checked one", {"aa", "bb"}, "aa", false},
      {"the checked index was replaced and noted again", {"aa", "bb", "aa"}, "aa", true},
      {"noted, the commit checked another", {"bb"}, "aa", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Id(++n);
    ASSERT_TRUE(store->Reserve(Key(std::to_string(n)), id, 100).value().reserved);
    for (const std::string& digest : c.noted) {
      EXPECT_TRUE(store->NoteIndex(id, digest).value());
    }
    // With "aa" then "bb" noted, a commit that checked "aa" returns false and the version stays
    // reserved. With "aa", "bb", "aa" it returns true, because only the last digest counts and not
    // the ones in between.
    EXPECT_EQ(store->Commit(CommitValues{id, "", "", 0, 200, c.checked}).value(), c.committed);
    EXPECT_EQ(store->FindById(id).value()->status,
              c.committed ? kStatusCommitted : kStatusReserved);
    // Once committed, no index can be noted any more.
    EXPECT_EQ(store->NoteIndex(id, "cc").value(), !c.committed);
  }
  // A new reservation forgets what was noted for the one it replaces.
  ASSERT_TRUE(store->NoteIndex(Id(5), "bb").value());
  // The fifth case left Id(5) reserved with "bb" noted. Id(6) now takes over key "5", and its
  // commit with "dd" succeeds; had "bb" been carried over, the digests would differ and the commit
  // would return false.
  std::string renewed = Id(6);
  EXPECT_EQ(store->Reserve(Key("5"), renewed, 300).value().superseded_id, Id(5));
  EXPECT_TRUE(store->Commit(CommitValues{renewed, "", "", 0, 400, "dd"}).value());
  // An identifier the catalogue does not know gives false, not an error.
  EXPECT_FALSE(store->NoteIndex("ffffffffffffffffffffffffffffffff", "aa").value());
}

TEST_P(MetaStoreTest, IndexUploadRacingACommitEitherIsNotedOrFindsItCommitted) {
  // Two servers: one commits after checking index "old", the other takes an upload of "new"
  // at the same moment. Either the upload is refused (the version is committed with "old"), or
  // the commit fails and "new" awaits its own check; never both nor neither.
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  int commits_won = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string id = Id(100 + round);
    ASSERT_TRUE(a->Reserve(Key("r" + std::to_string(round)), id, 100).value().reserved);
    // Both sides start from a reservation whose last noted digest is the one the commit checked,
    // so only the racing upload can make the commit fail.
    ASSERT_TRUE(a->NoteIndex(id, "old").value());
    Result<bool> committed = false;
    Result<bool> noted = false;
    std::latch start(2);
    std::thread commit([&] {
      start.arrive_and_wait();
      committed = a->Commit(CommitValues{id, "", "", 0, 200, "old"});
    });
    std::thread upload([&] {
      start.arrive_and_wait();
      noted = b->NoteIndex(id, "new");
    });
    commit.join();
    upload.join();
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    ASSERT_TRUE(noted.has_value()) << noted.error().message();
    EXPECT_NE(*committed, *noted) << "exactly one of the two must take effect";
    // The status is read through the store that did not commit, so the outcome must be visible to
    // the other server as well.
    EXPECT_EQ(b->FindById(id).value()->status, *committed ? kStatusCommitted : kStatusReserved);
    commits_won += *committed ? 1 : 0;
  }
  RecordProperty("commits_won", commits_won);
}

TEST_P(MetaStoreTest, SimultaneousFirstReservationsReplaceEachOtherInOneChain) {
  // A new repository and a new version, reserved at once through two stores: every reservation
  // succeeds, one of them creates the row and each later one replaces exactly the one before.
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  constexpr int kThreads = 8;
  std::vector<Result<Reservation>> results(kThreads, Reservation{});
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Even threads use one store and odd threads the other, so reservations compete both within
      // a store and between stores.
      MetaStore& store = i % 2 == 0 ? *a : *b;
      start.arrive_and_wait();
      results[static_cast<size_t>(i)] = store.Reserve(Key("1", "new.repo.x"), Id(i), 100);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::string> ids;
  std::map<std::string, std::string> replaced_by;  // superseded id -> the id that replaced it
  int creations = 0;
  for (int i = 0; i < kThreads; ++i) {
    const auto& r = results[static_cast<size_t>(i)];
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->reserved);
    ids.insert(Id(i));
    // An empty superseded_id means that the reservation found nothing to replace, so it created
    // the row.
    if (r->superseded_id.empty()) {
      ++creations;
    } else {
      // emplace leaves an existing entry alone and returns false in second, which exposes two
      // reservations that both claim to have replaced the same one.
      EXPECT_TRUE(replaced_by.emplace(r->superseded_id, Id(i)).second)
          << r->superseded_id << " was replaced twice";
    }
  }
  EXPECT_EQ(creations, 1);
  // If 3 reserves first, then 0, then 5, the map gets 3 -> 0 and 0 -> 5, and so on. Eight
  // reservations in one chain leave seven replaced identifiers, and the last to reserve is the
  // only one missing from the keys.
  EXPECT_EQ(replaced_by.size(), static_cast<size_t>(kThreads - 1));
  // The one identifier nobody replaced is the one the catalogue holds.
  std::vector<std::string> survivors;
  for (const auto& id : ids) {
    if (!replaced_by.contains(id)) {
      survivors.push_back(id);
    }
  }
  ASSERT_EQ(survivors.size(), 1u);
  auto v = b->FindVersion(Key("1", "new.repo.x")).value();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->id, survivors[0]);
  // The repository was new to all the threads as well, so this checks that the race created it
  // once.
  auto repos = a->ListRepos(RepoQuery{"new", "", "", 10, 0}).value();
  EXPECT_EQ(repos.items.size(), 1u);
}

TEST_P(MetaStoreTest, LatestIsTheLastCommitWhicheverStoreMadeIt) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  // Reserved first, committed last: commit order decides, not reservation order or version
  // text.
  ASSERT_TRUE(a->Reserve(Key("0.1"), Id(1), 100).value().reserved);
  struct Step {
    MetaStore* store;
    const char* version;
    int id;
  };
  // The versions are committed in the order 0.3, 0.2, 0.1, the reverse of their text order, and
  // through alternating stores.
  const Step steps[] = {{b.get(), "0.3", 3}, {a.get(), "0.2", 2}, {b.get(), "0.1", 1}};
  std::vector<std::string> committed;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.version);
    // Id(1) was reserved before the loop, and reserving it again here would undo the early
    // reservation the test depends on.
    if (s.id != 1) {
      ASSERT_TRUE(s.store->Reserve(Key(s.version), Id(s.id), 100).value().reserved);
    }
    // Every commit carries the same time, 200, so the time alone cannot tell which commit is the
    // latest.
    ASSERT_TRUE(s.store->Commit(CommitValues{Id(s.id), "", "", 0, 200, ""}).value());
    // Inserting at the front keeps the newest commit first, ending with 0.1, 0.2, 0.3, the order
    // the listing must return.
    committed.insert(committed.begin(), s.version);
    for (MetaStore* reader : {a.get(), b.get()}) {
      // The empty version asks for the latest. During the first two steps 0.1 is reserved but not
      // committed, and it must not be returned.
      auto latest = reader->FindVersion(Key("")).value();
      ASSERT_TRUE(latest.has_value());
      EXPECT_EQ(latest->version, s.version);
    }
  }
  VersionQuery query{Key("").name, "prod", "linux.amd64", true, 10, 0};
  auto page = a->ListVersions(query).value();
  std::vector<std::string> listed;
  for (const auto& v : page.items) {
    listed.push_back(v.version);
  }
  EXPECT_EQ(listed, committed);
}

TEST_P(MetaStoreTest, ChunkRecordsAreKeptPerRepositoryAndSharedByStores) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Reserve(Key("1", "x.y.z"), Id(1), 100).value().reserved);
  ASSERT_TRUE(a->Reserve(Key("1", "x.y.w"), Id(2), 100).value().reserved);
  // Builds a distinct 64-character chunk hash from one character.
  auto h = [](char c) { return std::string(64, c); };
  ASSERT_TRUE(a->RecordChunks(Key("", "x.y.z").name, {h('1'), h('2')}).has_value());
  // Recorded again through another store, and once for a repository that does not exist.
  auto again = b->RecordChunks(Key("", "x.y.z").name, {h('2'), h('3')});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto nowhere = b->RecordChunks(Key("", "n.o.ne").name, {h('5')});
  ASSERT_TRUE(nowhere.has_value()) << nowhere.error().message();
  struct Case {
    const char* repo;
    std::vector<std::string> asked;
    std::vector<std::string> unrecorded;
  };
  // The answer keeps the order and the repeats of the question. Asking x.y.z for 4, 1, 3, 5, 4
  // gives 4, 5, 4, since 1 and 3 are recorded there. Hash 5 was offered only for n.o.ne, where the
  // call succeeded but recorded nothing because that repository does not exist.
  const Case cases[] = {
      {"x.y.z", {h('4'), h('1'), h('3'), h('5'), h('4')}, {h('4'), h('5'), h('4')}},
      {"x.y.z", {h('1'), h('2'), h('3')}, {}},
      {"x.y.w", {h('1')}, {h('1')}},
      {"n.o.ne", {h('5')}, {h('5')}},
      {"x.y.z", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo + (" " + std::to_string(c.asked.size())));
    for (MetaStore* store : {a.get(), b.get()}) {
      auto unrecorded = store->UnrecordedChunks(Key("", c.repo).name, c.asked);
      ASSERT_TRUE(unrecorded.has_value()) << unrecorded.error().message();
      EXPECT_EQ(*unrecorded, c.unrecorded);
    }
  }
}

TEST_P(MetaStoreTest, ForgottenChunksAreUnrecordedForEveryStoreAndOnlyInTheirRepository) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Reserve(Key("1", "x.y.z"), Id(1), 100).value().reserved);
  ASSERT_TRUE(a->Reserve(Key("1", "x.y.w"), Id(2), 100).value().reserved);
  auto h = [](char c) { return std::string(64, c); };
  for (const char* repo : {"x.y.z", "x.y.w"}) {
    ASSERT_TRUE(a->RecordChunks(Key("", repo).name, {h('1'), h('2'), h('3')}).has_value());
  }
  // h('9') was never recorded; forgetting it must not fail the call or keep h('2') from being
  // forgotten.
  auto forgotten = b->ForgetChunks(Key("", "x.y.z").name, {h('2'), h('9')});
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error().message();
  for (MetaStore* store : {a.get(), b.get()}) {
    EXPECT_EQ(store->UnrecordedChunks(Key("", "x.y.z").name, {h('1'), h('2'), h('3')}).value(),
              std::vector<std::string>{h('2')});
    EXPECT_EQ(store->UnrecordedChunks(Key("", "x.y.w").name, {h('1'), h('2'), h('3')}).value(),
              std::vector<std::string>{});
  }
  // Recorded again once it is stored again.
  ASSERT_TRUE(a->RecordChunks(Key("", "x.y.z").name, {h('2')}).has_value());
  EXPECT_EQ(b->UnrecordedChunks(Key("", "x.y.z").name, {h('2')}).value(),
            std::vector<std::string>{});
}

// Follows the three answers IndexDigest can give: no value for an unknown identifier, an empty
// string for a reservation with nothing noted, and otherwise the digest.
TEST_P(MetaStoreTest, TheIndexDigestIsTheOneItsCommitChecked) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string noted(64, 'a');
  EXPECT_EQ(store->IndexDigest(Id(1)).value(), std::nullopt);
  ASSERT_TRUE(store->Reserve(Key("1"), Id(1), 100).value().reserved);
  EXPECT_EQ(store->IndexDigest(Id(1)).value(), std::optional<std::string>(""));
  ASSERT_TRUE(store->NoteIndex(Id(1), noted).value());
  EXPECT_EQ(store->IndexDigest(Id(1)).value(), std::optional<std::string>(noted));
  ASSERT_TRUE(store->Commit(CommitValues{Id(1), "hash", "", 0, 200, noted}).value());
  EXPECT_EQ(store->IndexDigest(Id(1)).value(), std::optional<std::string>(noted));
  // A version whose index was never noted keeps the digest its commit checked.
  const std::string checked(64, 'b');
  ASSERT_TRUE(store->Reserve(Key("2"), Id(2), 100).value().reserved);
  ASSERT_TRUE(store->Commit(CommitValues{Id(2), "hash", "", 0, 200, checked}).value());
  EXPECT_EQ(store->IndexDigest(Id(2)).value(), std::optional<std::string>(checked));
}

// Needs a server that can be stopped, so it stands outside the parameterised fixture, and it does
// nothing when NewTestDatabase returns an empty URL.
TEST(PostgresMetaStoreTest, RestartOfTheDatabaseCostsNoCallAndAnOutageOnlyTheCallsDuringIt) {
  std::string url = NewTestDatabase();
  if (url.empty()) {
    return;
  }
  auto opened = PgMetaStore::Open(url, 4);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  MetaStore& store = **opened;
  ASSERT_TRUE(store.Reserve(Key("1"), Id(1), 100).value().reserved);
  // Calls at once leave several connections in the pool, every one of which a restart breaks.
  auto read_in_parallel = [&] {
    std::latch start(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int n = 0; n < 5; ++n) {
          auto v = store.FindById(Id(1));
          // The message is chosen by the outer Result, because error() may be read only when the
          // call itself failed.
          EXPECT_TRUE(v.has_value() && v->has_value()) << (v ? "absent" : v.error().message());
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  };
  // This first round fills the pool. Without it the restart would have few open connections to
  // break, and the second round would prove little.
  read_in_parallel();

  PauseTestCluster();
  ResumeTestCluster();
  read_in_parallel();
  ASSERT_TRUE(store.Commit(CommitValues{Id(1), "", "", 0, 200, ""}).value());

  PauseTestCluster();
  auto down = store.FindVersion(Key("1"));
  ASSERT_FALSE(down.has_value());
  // Only the beginning is compared, since the rest of libpq's message depends on where the test
  // server listens.
  EXPECT_TRUE(down.error().message().starts_with("postgresql: connection to server at"))
      << down.error().message();
  auto refused = store.Reserve(Key("2"), Id(2), 300);
  ASSERT_FALSE(refused.has_value());
  ResumeTestCluster();
  auto back = store.FindVersion(Key("1"));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->status, kStatusCommitted);
  // The same reservation that failed during the outage now goes through on the same store, without
  // reopening it.
  EXPECT_TRUE(store.Reserve(Key("2"), Id(2), 300).value().reserved);
}

TEST(PostgresMetaStoreTest, StatementPastTheTimeoutOfTheUrlFailsAndTheNextCallSucceeds) {
  std::string url = NewTestDatabase();
  if (url.empty()) {
    return;
  }
  // Decoded, the option reads "-c statement_timeout=500", which PostgreSQL takes as milliseconds.
  // The pool size of 1 makes the later calls depend on the same single connection slot that the
  // timeout hit.
  auto opened = PgMetaStore::Open(url + "?options=-c%20statement_timeout%3D500", 1);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  MetaStore& store = **opened;
  ASSERT_TRUE(store.Reserve(Key("1"), Id(1), 100).value().reserved);

  // Another session holds the version's row, as a server stuck in the middle of a change would.
  PGconn* other = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(other, sql.c_str());
    // BEGIN and ROLLBACK report COMMAND_OK, while the SELECT returns rows and reports TUPLES_OK.
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQresultErrorMessage(r);
    PQclear(r);
  };
  exec("BEGIN");
  // FOR UPDATE locks the row until this transaction ends. The commit below has to change that row,
  // so it waits for the lock until its statement is cancelled.
  exec("SELECT id FROM versions WHERE id='" + Id(1) + "' FOR UPDATE");
  auto blocked = store.Commit(CommitValues{Id(1), "hash", "", 0, 200, ""});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "postgresql: canceling statement due to statement timeout");
  // Releases the row lock; with the lock still held, the second commit would time out like the
  // first.
  exec("ROLLBACK");
  PQfinish(other);

  // The one connection of the store was left in a failed transaction: it is usable again.
  EXPECT_TRUE(store.Commit(CommitValues{Id(1), "hash", "", 0, 200, ""}).value());
  auto v = store.FindById(Id(1));
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_EQ((*v)->status, kStatusCommitted);
}

// Each TEST_P above runs once per backend, under the prefix Sqlite or Postgres, which a test
// filter can use to select one of them.
INSTANTIATE_TEST_SUITE_P(Sqlite, MetaStoreTest, ::testing::Values(MetaBackend::kSqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, MetaStoreTest, ::testing::Values(MetaBackend::kPostgres));

}  // namespace
}  // namespace qel::server::testing
