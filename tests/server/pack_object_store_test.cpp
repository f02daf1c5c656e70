// The local object store: publications from many threads at once, what survives closing it,
// lookups without the bytes, and the ways opening and reading fail.
#include "server/pack_object_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "object_listing.hpp"
#include "server/recent_uploaders.hpp"
#include <sqlite3.h>

#include "qel/castore/chunk/digest.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

// Borrows the string's bytes without a copy. Many calls below pass a temporary, which dies at the
// end of the statement, so the span must not be used after the call it is given to.
ByteSpan AsBytes(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A function that returns a value cannot use ASSERT, so a failed open is recorded as an
// expectation and answered with null; callers follow up with ASSERT_TRUE(store) before they use
// the pointer. The error is read only when the expectation fails, since the streamed message is
// not evaluated otherwise.
std::unique_ptr<PackObjectStore> OpenOrFail(const std::filesystem::path& dir) {
  auto store = PackObjectStore::Open(dir);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store.has_value() ? std::move(*store) : nullptr;
}

// Feeds sightings with made-up times to RecentUploaders, so no row has to sleep, then checks two
// steps: Count says how many sources were seen lately, and Target turns that count into the number
// of publications a round waits for.
TEST(RecentUploadersTest, RoundsWaitOnlyForWhatConnectionsUploadingLatelyCanBring) {
  using Clock = RecentUploaders::Clock;
  using std::chrono::milliseconds;
  const Clock::time_point t0{};
  struct Saw {
    // Source 0 stands for an unknown connection and must not be counted.
    uint64_t source;
    // Milliseconds after t0, on the same scale as now_ms below.
    int at_ms;
  };
  struct Case {
    const char* name;
    std::vector<Saw> uploads;
    int now_ms;
    size_t want_uploaders;
    size_t want_target;  // of at most 8
  };
  // All ten are seen at 5 ms. Asked at 6 ms they all count; asked at 5 + 21 = 26 ms none does.
  std::vector<Saw> ten;
  for (uint64_t source = 1; source <= 10; ++source) {
    ten.push_back({source, 5});
  }
  // The times run from 0 to 9 ms and start over, so they are not in order: source 9 is seen at 9
  // ms and source 10, fed after it, at 0 ms.
  std::vector<Saw> hundred;
  for (uint64_t source = 1; source <= 100; ++source) {
    hundred.push_back({source, static_cast<int>(source % 10)});
  }
  // The rows bracket how long a source counts: one seen 10 ms ago still does (seen at 15, asked at
  // 25), one seen 21 ms ago does not. The targets for 2, 4 and 10 uploaders are 1, 3 and 7, which
  // fits three quarters rounded down; the target is 1 even for nobody and stops at the limit of 8.
  const Case cases[] = {
      {"nobody", {}, 0, 0, 1},
      {"a lone connection uploading again and again", {{7, 0}, {7, 1}, {7, 2}, {7, 3}}, 3, 1, 1},
      {"two connections", {{1, 0}, {2, 1}}, 2, 2, 1},
      {"four connections", {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, 1, 4, 3},
      {"ten connections", ten, 6, 10, 7},
      {"ten connections gone quiet", ten, 5 + 21, 0, 1},
      {"one of two gone quiet", {{1, 0}, {2, 15}}, 25, 1, 1},
      {"an unknown source is not counted", {{0, 0}, {0, 1}, {5, 1}}, 1, 1, 1},
      {"more connections than are followed", hundred, 10, RecentUploaders::kTracked, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row, so sources seen in one row cannot count in the next.
    RecentUploaders uploaders;
    for (const Saw& saw : c.uploads) {
      uploaders.Saw(saw.source, t0 + milliseconds(saw.at_ms));
    }
    size_t count = uploaders.Count(t0 + milliseconds(c.now_ms));
    EXPECT_EQ(count, c.want_uploaders);
    EXPECT_EQ(RecentUploaders::Target(count, 8), c.want_target);
  }
}

// Twelve threads publish 25 objects each, the store is closed, and a second store on the same
// directory must give back all 300.
TEST(PackObjectStoreTest, ConcurrentPublicationsAllLandWholeAndOutliveTheStore) {
  qel::testing::TempDir dir;
  constexpr int kThreads = 12;
  constexpr int kEach = 25;
  // Sizes on both sides of the blob threshold: small objects stay in the tables, large ones go
  // to blob files.
  auto content = [](int t, int i) {
    // Even threads write about 1 KB (1000 to 1394 bytes) and odd ones about 70 KB (70037 to
    // 70431), so both sizes are in flight together. The letter names the thread and the length
    // tells i apart, so bytes stored under the wrong name show up.
    return std::string(t % 2 == 0 ? 1000 + t * 37 + i : 70000 + t * 37 + i, char('a' + t));
  };
  auto name = [](int t, int i) {
    return "chunks/r/" + std::to_string(t) + "/" + std::to_string(100 + i);
  };
  {
    // The store lives only in this block: it must be closed before the directory is opened again
    // below.
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    // Each thread writes its own slot only, so no lock is needed.
    std::vector<std::string> failures(kThreads);
    {
      // Declared in a block of its own so that the threads are joined before their failures are
      // read and before the store goes away.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            if (auto r = store->Publish(name(t, i), AsBytes(content(t, i))); !r) {
              failures[t] = r.error().message();
              return;
            }
          }
        });
      }
    }
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(failures[t], "") << "thread " << t;
    }
  }
  // Reopened: everything acknowledged is there, whole, and listed once.
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      SCOPED_TRACE(name(t, i));
      auto read = store->Read(name(t, i), 1 << 20);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(**read, content(t, i));
      // The size is looked up without reading the object, and must agree with what the read
      // returned.
      auto size = store->Size(name(t, i));
      ASSERT_TRUE(size.has_value());
      EXPECT_EQ(*size, content(t, i).size());
    }
  }
  // The reads above would not notice a name listed twice; the count of 300 does.
  EXPECT_EQ(Listed(*store, "chunks/r/").size(), size_t{kThreads * kEach});
}

// Races publications against the change from a full pack to the next one: the objects are large
// for the pack size, so threads meet that change again and again.
TEST(PackObjectStoreTest, PublicationsRacingAcrossFullPacksAllLand) {
  qel::testing::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  // From 30000 to 49007 bytes, so two or three objects fill a pack of 100000.
  auto content = [](int t, int i) { return std::string(30000 + 1000 * i + t, char('A' + t)); };
  auto name = [](int t, int i) { return "chunks/p/" + std::to_string(t * 100 + i); };
  {
    // Packs of 100 KB: a new one every few objects, while other threads still write the last.
    auto store = PackObjectStore::Open(dir.path(), 100000);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // Declared after the store, so it is destroyed first: the threads are joined while the store
    // still exists.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = (*store)->Publish(name(t, i), AsBytes(content(t, i)));
          EXPECT_TRUE(r.has_value()) << r.error().message();
        }
      });
    }
  }
  // Counts the pack files by their extension, after the store is closed.
  size_t packs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "packs")) {
    packs += e.path().extension() == ".pack" ? 1 : 0;
  }
  // The bound is 8 * 20 / 4 = 40 packs for 160 objects, fewer than four objects a pack on average.
  // Without it the test could pass with everything in one pack and no race at all.
  EXPECT_GT(packs, size_t{kThreads * kEach / 4});
  // Opened with the default pack size this time: packs filled under a smaller limit must be
  // readable all the same.
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      auto read = store->Read(name(t, i), 1 << 20);
      ASSERT_TRUE(read.has_value() && read->has_value()) << name(t, i);
      EXPECT_EQ(**read, content(t, i)) << name(t, i);
    }
  }
}

// Walks one store through listing by prefix, removal, replacement and a listing that is broken
// off. The steps build on each other, so their order matters.
TEST(PackObjectStoreTest, ListingRemovalAndReplacementSeeOnlyWhatIsStored) {
  qel::testing::TempDir dir;
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  // Makes the objects thousands of bytes long, so that the short replacement further down differs
  // clearly in size.
  const std::string big(5000, 'b');
  // Published out of order on purpose: the expected listings are sorted by name, not by time of
  // publication.
  for (const char* n :
       {"index/2", "chunks/a.b.c/0001/x", "chunks/a.b.c/0000/y", "chunks/a.b.cd/z", "index/1"}) {
    ASSERT_TRUE(store->Publish(n, AsBytes(std::string(n) + big)).has_value()) << n;
  }
  struct Case {
    const char* prefix;
    std::vector<std::string> names;
  };
  // The closing slash matters: "chunks/a.b.c/" must not bring in "chunks/a.b.cd/z", whose name
  // begins with the same letters. The empty prefix lists everything, and a prefix nothing matches
  // gives an empty listing rather than a failure.
  const Case cases[] = {
      {"chunks/a.b.c/", {"chunks/a.b.c/0000/y", "chunks/a.b.c/0001/x"}},
      {"index/", {"index/1", "index/2"}},
      {"chunks/a.b.cd/", {"chunks/a.b.cd/z"}},
      {"chunks/q", {}},
      {"", {"chunks/a.b.c/0000/y", "chunks/a.b.c/0001/x", "chunks/a.b.cd/z", "index/1", "index/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(Listed(*store, c.prefix), c.names);
  }

  ASSERT_TRUE(store->Remove("index/1").has_value());
  ASSERT_TRUE(store->Remove("index/never").has_value()) << "removing nothing is no error";
  EXPECT_EQ(Listed(*store, "index/"), std::vector<std::string>{"index/2"});
  auto gone = store->Read("index/1", 1 << 20);
  // A missing object is a successful read with an empty optional; the outer result is kept for
  // reads that fail.
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  auto exists = store->Exists("index/1");
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);

  // A new publication replaces the object whole, size record included.
  ASSERT_TRUE(store->Publish("index/2", AsBytes("short")).has_value());
  // The old object had 7 + 5000 = 5007 bytes. A leftover size record would break the limit of 100
  // and make this read fail.
  auto read = store->Read("index/2", 100);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, "short");
  EXPECT_EQ(store->Size("index/2").value(), std::optional<uint64_t>(5));

  // A listing stops at the first failure of its callback.
  size_t seen = 0;
  // Four objects are left at this point and the callback fails at the second, so a listing that
  // went on would push seen past 2. The callback's own error must come back unchanged.
  auto stopped = store->List("", [&](std::string_view, uint64_t) -> Result<void> {
    return ++seen == 2 ? Fail("enough") : Result<void>();
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(seen, 2u);
}

// Hands 50 objects to the store in a single PublishAll call and reads each of them back.
TEST(PackObjectStoreTest, BatchesAreStoredWhole) {
  qel::testing::TempDir dir;
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  std::vector<PackObjectStore::NamedObject> batch;
  for (int i = 0; i < 50; ++i) {
    // Sizes grow by 100 bytes from 3000 to 7900, so an object cut at the wrong place or given its
    // neighbour's bytes fails the comparison, although all hold the same letter.
    batch.push_back({"chunks/b/" + std::to_string(1000 + i), std::string(3000 + 100 * i, 'x')});
  }
  ASSERT_TRUE(store->PublishAll(batch).has_value());
  for (const auto& o : batch) {
    auto read = store->Read(o.name, 1 << 20);
    ASSERT_TRUE(read.has_value() && read->has_value()) << o.name;
    EXPECT_EQ(**read, o.data);
  }
  EXPECT_EQ(Listed(*store, "chunks/b/").size(), batch.size());
}

// Imitates a crash by adding bytes to the pack that no record speaks of, then checks that they
// never show up and that the next object is written elsewhere.
TEST(PackObjectStoreTest, BytesOfAnInterruptedPublicationAreNeverSeen) {
  qel::testing::TempDir dir;
  const std::string first(9000, 'f');
  {
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Publish("index/first", AsBytes(first)).has_value());
  }
  // A crash during a publication left its bytes, half written, at the end of the pack.
  {
    // Append mode is needed: an output stream opened without it would empty the pack and take the
    // first object with it.
    std::ofstream pack(dir.path() / "packs" / "00000001.pack", std::ios::app | std::ios::binary);
    pack << std::string(5000, 'x');
  }
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  const std::string second(7000, 's');
  // Goes through the reopened store, which must start a second pack instead of writing behind the
  // stray bytes.
  ASSERT_TRUE(store->Publish("index/second", AsBytes(second)).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "packs" / "00000002.pack"))
      << "writing resumed in the damaged pack";
  // The stray bytes must neither appear as an object nor hide the one stored before them.
  EXPECT_EQ(Listed(*store, ""), (std::vector<std::string>{"index/first", "index/second"}));
  for (const auto& [name, want] : {std::pair{"index/first", first}, {"index/second", second}}) {
    auto read = store->Read(name, 1 << 20);
    ASSERT_TRUE(read.has_value() && read->has_value()) << name;
    EXPECT_EQ(**read, want) << name;
  }
}

// Makes a publication fail by taking its directory away, then lets the same open store recover
// without a restart.
TEST(PackObjectStoreTest, AFailedPublicationLeavesNothingVisible) {
  qel::testing::TempDir dir;
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  // The pack cannot be created.
  std::filesystem::remove_all(dir.path() / "packs");
  auto r = store->Publish("index/lost", AsBytes("contents"));
  ASSERT_FALSE(r.has_value());
  // Only the beginning of the message is fixed: the object, the step and the directory. What comes
  // after the directory is left open.
  const std::string want = "storing index/lost: creating " + (dir.path() / "packs").string();
  EXPECT_EQ(r.error().message().substr(0, want.size()), want) << r.error().message();
  // A lookup must not find the name of a publication that was answered with a failure.
  auto exists = store->Exists("index/lost");
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
  // The store works again once it can write.
  std::filesystem::create_directories(dir.path() / "packs");
  // Only the successful publication may be listed; the failed one must not turn up later.
  ASSERT_TRUE(store->Publish("index/kept", AsBytes("contents")).has_value());
  EXPECT_EQ(Listed(*store, ""), std::vector<std::string>{"index/kept"});
}

// Covers three ways an open fails and one way a read fails, and checks that each message names the
// directory or object concerned.
TEST(PackObjectStoreTest, FailuresNameWhatFailed) {
  qel::testing::TempDir dir;
  qel::testing::WriteFile(dir.path() / "file", "x");
  qel::testing::WriteFile(dir.path() / "no-packs" / "packs", "x");
  // Two 4096-byte stretches of 'x' do not begin with the header of an SQLite file, so the index
  // cannot be read as a database.
  qel::testing::WriteFile(dir.path() / "bad-index" / "index.db", std::string(8192, 'x'));
  struct Case {
    const char* name;
    std::filesystem::path dir;
  };
  const Case cases[] = {
      {"a file where the store should be", dir.path() / "file"},
      {"a file where the packs should be", dir.path() / "no-packs"},
      {"an index that is no database", dir.path() / "bad-index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = PackObjectStore::Open(c.dir);
    ASSERT_FALSE(store.has_value());
    // The messages go on with a reason that differs by case, so only the common beginning is
    // compared.
    std::string want = "cannot open the object store in " + c.dir.string() + ": ";
    EXPECT_EQ(store.error().message().substr(0, want.size()), want) << store.error().message();
  }

  auto held = OpenOrFail(dir.path() / "store");
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Publish("index/big", AsBytes(std::string(6000, 'x'))).has_value());
  // The limit is inclusive: 6000 bytes fail under a limit of 5999 and pass under one of exactly
  // 6000. Too large is an error, unlike missing, which is an empty optional.
  auto big = held->Read("index/big", 5999);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "index/big is larger than 5999 bytes");
  auto fits = held->Read("index/big", 6000);
  ASSERT_TRUE(fits.has_value() && fits->has_value());
}

// Mixes 60 publications answered by callback with 20 that wait, in one store. Each callback must
// run once and not before its object can be looked up, and all 80 objects must survive a
// reopening.
TEST(PackObjectStoreTest, PublicationsAnsweredLaterAreVisibleOnceAnsweredAndOutliveTheStore) {
  qel::testing::TempDir dir;
  constexpr int kLater = 60;
  constexpr int kWaited = 20;
  auto content = [](int i) { return std::string(2000 + 97 * i, char('a' + i % 26)); };
  auto name = [](int i) { return "chunks/l/" + std::to_string(1000 + i); };
  {
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    // Guards answers, answered and failures, which the callbacks, the waiting thread and the test
    // thread share.
    std::mutex mu;
    std::condition_variable answered_cv;
    std::vector<int> answers(kLater + kWaited, 0);
    std::vector<std::string> failures;
    int answered = 0;
    {
      // Publications answered through the store's own thread, one after the other without
      // waiting, as the server's I/O thread makes them; beside them, publications that wait.
      std::jthread waiting([&] {
        for (int i = kLater; i < kLater + kWaited; ++i) {
          auto r = store->Publish(name(i), AsBytes(content(i)));
          // Taken only after Publish has returned. Holding it during the call could block the
          // callbacks, which need the same lock, while this thread waits for the store.
          std::scoped_lock lock(mu);
          if (!r) {
            failures.push_back(r.error().message());
          }
        }
      });
      for (int i = 0; i < kLater; ++i) {
        std::string data = content(i);
        // i is captured by value because the callback may run when the loop has long moved on. The
        // helpers, the store and the counters are captured by reference and are declared outside
        // the loop.
        store->PublishLater(name(i), AsBytes(data), [&, i](Result<void> r) {
          // Answered only once visible.
          auto size = store->Size(name(i));
          // Locked after the lookup, so no call into the store is made while the lock is held.
          std::scoped_lock lock(mu);
          ++answers[i];
          ++answered;
          if (!r) {
            failures.push_back(r.error().message());
          } else if (!size || *size != std::optional<uint64_t>(content(i).size())) {
            failures.push_back(name(i) + " answered before it was visible");
          }
          answered_cv.notify_all();
        });
        // The bytes are needed only during the call.
        data.assign(data.size(), '?');
      }
    }
    // The waiting thread was joined at the end of the block above, so only the callbacks can still
    // be outstanding here.
    std::unique_lock lock(mu);
    // The time limit turns a lost callback into a failed test instead of one that hangs.
    ASSERT_TRUE(
        answered_cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered == kLater; }));
    EXPECT_EQ(failures, std::vector<std::string>{});
    for (int i = 0; i < kLater; ++i) {
      // Exactly one: the total alone could hide a publication answered twice beside one not
      // answered at all.
      EXPECT_EQ(answers[i], 1) << name(i);
    }
  }
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  for (int i = 0; i < kLater + kWaited; ++i) {
    auto read = store->Read(name(i), 1 << 20);
    ASSERT_TRUE(read.has_value() && read->has_value()) << name(i);
    EXPECT_EQ(**read, content(i)) << name(i);
  }
}

TEST(PackObjectStoreTest, CheckedPublicationsAreStoredOnlyWhenTheirPlainBytesMatch) {
  // Checked publications are hashed together with the others of their flush: the ones that do
  // not match fail with the mismatch alone, and their neighbours in the flush are unaffected.
  qel::testing::TempDir dir;
  // Each number gives its own letter and length (3000 bytes for 0, 3511 for 1), so no two share a
  // digest.
  auto plain = [](int i) { return std::string(3000 + 511 * i, char('a' + i)); };
  // The identity is the digest of the plain bytes, not of the form that is stored.
  auto id = [&](int i) { return castore::Digest.Sum(AsBytes(plain(i))); };
  struct Case {
    const char* name;
    int plain;  // whose plain bytes come with the publication
    int id;     // whose identity they must hash to
  };
  // A row matches when both numbers are equal. Mismatches stand between matching rows, so a
  // failure that spread to its neighbours would show.
  const Case cases[] = {
      {"matching", 0, 0},
      {"another object's bytes", 1, 2},
      {"matching too", 3, 3},
      {"matching, beside a mismatch", 4, 4},
      {"another object's bytes again", 5, 6},
  };
  std::mutex mu;
  std::condition_variable answered_cv;
  // An empty optional means not answered yet, which keeps that state apart from an answer that is
  // a failure.
  std::vector<std::optional<Result<void>>> answers(std::size(cases));
  {
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    // All handed over without waiting, so they share flushes.
    for (size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[k];
      std::string bytes = plain(c.plain);
      // What is stored is "stored form " plus the bytes, which does not hash to the identity. The
      // check must therefore use the plain bytes handed over beside it.
      store->PublishCheckedLater("chunks/c/" + std::to_string(k), AsBytes("stored form " + bytes),
                                 SharedBytes(Bytes(bytes.begin(), bytes.end())), id(c.id),
                                 [&, k](Result<void> r) {
                                   std::scoped_lock lock(mu);
                                   answers[k] = std::move(r);
                                   answered_cv.notify_all();
                                 });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(answered_cv.wait_for(lock, std::chrono::seconds(60), [&] {
      // Tests whether each optional is filled; a failed publication counts as answered too.
      return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a; });
    }));
  }
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    auto read = store->Read("chunks/c/" + std::to_string(k), 1 << 20);
    // Holds for the mismatched rows as well: their object is simply absent, not unreadable.
    ASSERT_TRUE(read.has_value()) << read.error().message();
    if (c.plain == c.id) {
      EXPECT_TRUE(answers[k]->has_value()) << answers[k]->error().message();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(**read, "stored form " + plain(c.plain));
    } else {
      ASSERT_FALSE(answers[k]->has_value());
      EXPECT_EQ(answers[k]->error().kind(), ErrorKind::ChunkInvalid);
      // The promised identity comes first and the hash of the actual bytes second: for row 1 that
      // is id(2), then id(1).
      EXPECT_EQ(
          answers[k]->error().message(),
          "chunk id " + id(c.id).String() + " does not match its hash " + id(c.plain).String());
      EXPECT_FALSE(read->has_value()) << "a mismatched object was stored";
    }
  }
}

// Ends the store's life right after handing over 40 publications, with no waiting in between, so
// closing it has to finish and answer whatever is still pending.
TEST(PackObjectStoreTest, PublicationsPendingWhenTheStoreClosesAreAnsweredAndKept) {
  qel::testing::TempDir dir;
  constexpr int kCount = 40;
  auto name = [](int i) { return "index/" + std::to_string(i); };
  // This and the failures are declared outside the store's block, because callbacks may still run
  // while the store is being destroyed. They are read only after that, when no callback can be
  // left.
  std::vector<int> answers(kCount, 0);
  std::vector<std::string> failures;
  {
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    for (int i = 0; i < kCount; ++i) {
      // The string is a temporary that is gone after this statement, so the store needs its own
      // hold on the bytes before the call returns.
      store->PublishLater(name(i), AsBytes(std::string(5000, 'p')), [&, i](Result<void> r) {
        ++answers[i];
        if (!r) {
          failures.push_back(r.error().message());
        }
      });
    }
  }
  // Closed: every publication was answered, and the answer held.
  EXPECT_EQ(answers, std::vector<int>(kCount, 1));
  EXPECT_EQ(failures, std::vector<std::string>{});
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  // Being answered is not enough: all 40 objects must also be there for the next store.
  EXPECT_EQ(Listed(*store, "index/").size(), size_t{kCount});
}

// Publishes the same object through Publish in one store and through PublishLater in another, and
// demands the same outcome, the same error text and the same state afterwards.
TEST(PackObjectStoreTest, PublicationsAnsweredLaterSucceedAndFailAsWaitingOnesDo) {
  struct Case {
    const char* name;
    std::string object;
    std::string data;
    // Done to the store's directory before publishing.
    std::function<void(const std::filesystem::path&)> prepare;
  };
  const Case cases[] = {
      {"an ordinary object", "index/a", std::string(3000, 'a'), nullptr},
      {"an empty object", "index/empty", "", nullptr},
      {"an object of a megabyte", "chunks/big", std::string(1 << 20, 'b'), nullptr},
      {"a name longer than a record holds", std::string(70000, 'n'), "x", nullptr},
      {"a pack that cannot be created", "index/lost", "x",
       [](const std::filesystem::path& d) { std::filesystem::remove_all(d / "packs"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::testing::TempDir dir;
    // Two separate directories, so neither publication can find or replace what the other stored.
    auto waited_store = OpenOrFail(dir.path() / "waited");
    auto later_store = OpenOrFail(dir.path() / "later");
    ASSERT_TRUE(waited_store && later_store);
    if (c.prepare) {
      c.prepare(dir.path() / "waited");
      c.prepare(dir.path() / "later");
    }
    Result<void> waited = waited_store->Publish(c.object, AsBytes(c.data));
    // Carries the answer from the callback to this thread; get() below blocks until it arrives.
    std::promise<Result<void>> answer;
    later_store->PublishLater(c.object, AsBytes(c.data),
                              [&](Result<void> r) { answer.set_value(std::move(r)); });
    Result<void> later = answer.get_future().get();
    // Compared with each other rather than with a fixed outcome: the row does not say whether it
    // should succeed, only that both ways agree.
    ASSERT_EQ(later.has_value(), waited.has_value());
    if (!waited) {
      // The messages name the directory, which differs.
      std::string w = waited.error().message();
      std::string l = later.error().message();
      for (auto [text, d] : {std::pair{&w, "waited"}, {&l, "later"}}) {
        // Replaces every occurrence, so ".../waited/packs" and ".../later/packs" both become
        // ".../DIR/packs". The loop ends because "DIR" contains neither word it searches for.
        for (size_t at; (at = text->find(d)) != std::string::npos;) {
          text->replace(at, std::strlen(d), "DIR");
        }
      }
      EXPECT_EQ(l, w);
    }
    for (ObjectStore* store : {static_cast<ObjectStore*>(waited_store.get()),
                               static_cast<ObjectStore*>(later_store.get())}) {
      auto read = store->Read(c.object, 2 << 20);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      // After a failure the object must be absent, while the empty object must be present with no
      // bytes; comparing contents alone could not tell these two apart.
      EXPECT_EQ(read->has_value(), waited.has_value());
      if (read->has_value()) {
        EXPECT_EQ(**read, c.data);
      }
    }
  }
}

// Where the records at the start of `pack` end: the area after them is a hole, read as zeros.
size_t RecordsEnd(const std::string& pack) {
  // The first run of 64 zero bytes is taken as the start of the hole, which works as long as the
  // records themselves contain no such run.
  size_t end = pack.find(std::string(64, '\0'));
  EXPECT_NE(end, std::string::npos);
  return end;
}

// Damages a closed pack in six ways and opens it repeatedly. Harm to the last round costs that
// round alone, while rubbish behind it costs nothing.
TEST(PackObjectStoreTest, TheLastRoundOfAPackCountsOnlyIfItIsWhole) {
  // The closed store's pack ends its records with the round that published "index/b": a crash
  // while that round was flushed leaves its records torn, or whole but with its object's bytes
  // missing (records and bytes are flushed together).
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::vector<std::string> listed;
  };
  // The first two rows spoil the last block itself, the next two the bytes of its object; either
  // way "index/b" goes and "index/a" stays. The last two rows write only behind the records, so
  // both objects remain.
  const Case cases[] = {
      {"the last block cut short",
       [](std::string& p) { p.replace(RecordsEnd(p) - 12, 12, 12, '\0'); },
       {"index/a"}},
      {"a byte of the last block changed",
       [](std::string& p) { p[RecordsEnd(p) - 10] ^= 1; },
       {"index/a"}},
      {"the bytes of the object never written",
       [](std::string& p) { p.replace(p.rfind("second"), 6, 6, '\0'); },
       {"index/a"}},
      {"the bytes of the object cut short",
       [](std::string& p) { p.resize(p.size() - 2); },
       {"index/a"}},
      {"garbage after the last block",
       [](std::string& p) { p.replace(RecordsEnd(p), 100, 100, 'x'); },
       {"index/a", "index/b"}},
      {"a header claiming more bytes than follow",
       [](std::string& p) {
         // Copies the header of the pack's first block, so what is planted behind the records
         // begins like a genuine block.
         std::string header = p.substr(0, 24);
         // The length is a little-endian number in bytes 8 to 11, so 0x7f in byte 10 makes it at
         // least 0x7f0000 = 8323072 bytes, though no such records follow.
         header[10] = '\x7f';
         p.replace(RecordsEnd(p), header.size(), header);
       },
       {"index/a", "index/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::testing::TempDir dir;
    {
      auto store = OpenOrFail(dir.path());
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->Publish("index/a", AsBytes("first")).has_value());
      // Each Publish waits for its answer before the next begins, so this object is in a later
      // round than "index/a".
      ASSERT_TRUE(store->Publish("index/b", AsBytes("second")).has_value());
    }
    std::filesystem::path pack = dir.path() / "packs" / "00000001.pack";
    // Read only after the store above is closed, then damaged in memory and written back whole.
    std::string bytes = qel::testing::ReadFile(pack);
    c.damage(bytes);
    qel::testing::WriteFile(pack, bytes);
    // Twice: the first start checks the pack and marks it so, the second trusts the mark.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      auto store = OpenOrFail(dir.path());
      ASSERT_TRUE(store);
      // Limited to "index/", because every start also adds an object under "later/" that would
      // upset a comparison of the full listing.
      EXPECT_EQ(Listed(*store, "index/"), c.listed);
      auto a = store->Read("index/a", 100);
      ASSERT_TRUE(a.has_value() && a->has_value());
      EXPECT_EQ(**a, "first");
      // Later rounds are kept too, whatever the damage before them.
      ASSERT_TRUE(store->Publish("later/" + std::to_string(start), AsBytes("x")).has_value());
    }
    auto store = OpenOrFail(dir.path());
    // A third start, needed to see that what the second one published after the damage was kept
    // too.
    ASSERT_TRUE(store);
    EXPECT_EQ(Listed(*store, "later/"), (std::vector<std::string>{"later/0", "later/1"}));
  }
}

// Checks that the newest statement about a name wins when a start puts the packs together, even if
// an older pack still holds an earlier object of that name.
TEST(PackObjectStoreTest, RemovalsAndReplacementsAcrossPacksOutliveTheStore) {
  qel::testing::TempDir dir;
  const std::string filler(60000, 'f');
  // Opens the store with packs of 100000 bytes, runs one step and closes it on return. An ASSERT
  // inside a step leaves only that step's lambda, so the later steps still run.
  auto reopen = [&](auto&& each) {
    auto store = PackObjectStore::Open(dir.path(), 100000);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    each(**store);
  };
  reopen([&](PackObjectStore& store) {
    ASSERT_TRUE(store.Publish("index/x", AsBytes("one")).has_value());
    ASSERT_TRUE(store.Publish("index/y", AsBytes("kept")).has_value());
    // Two fillers make 120000 bytes, more than one pack takes, so whatever is recorded after the
    // second lands beyond the first pack.
    ASSERT_TRUE(store.Publish("chunks/f/1", AsBytes(filler)).has_value());
    ASSERT_TRUE(store.Publish("chunks/f/2", AsBytes(filler)).has_value());  // a second pack
    // The object lies in the first pack and its removal is recorded later, so a start that read
    // the first pack alone would bring it back.
    ASSERT_TRUE(store.Remove("index/x").has_value());
  });
  reopen([&](PackObjectStore& store) {
    EXPECT_EQ(Listed(store, "index/"), std::vector<std::string>{"index/y"});
    // Now a publication follows the removal, and the next start must let the publication win.
    ASSERT_TRUE(store.Publish("index/x", AsBytes("two")).has_value());
    ASSERT_TRUE(store.Publish("index/y", AsBytes("replaced")).has_value());
  });
  reopen([&](PackObjectStore& store) {
    for (const auto& [name, want] : {std::pair{"index/x", "two"}, {"index/y", "replaced"}}) {
      auto read = store.Read(name, 100);
      ASSERT_TRUE(read.has_value() && read->has_value()) << name;
      EXPECT_EQ(**read, want);
    }
    // The fillers were never replaced or removed, so both must still be listed after all the
    // changes around them.
    EXPECT_EQ(Listed(store, "chunks/").size(), 2u);
  });
}

// Builds a store directory by hand, with a bare pack and an SQLite table describing it, and checks
// that opening takes the objects over and does away with the table.
TEST(PackObjectStoreTest, TheSqliteIndexOfEarlierVersionsIsTakenOver) {
  qel::testing::TempDir dir;
  // The pack is just the objects' bytes end to end, with no records in front: "first" is 5 bytes
  // at offset 0 and "second" 6 bytes at offset 5, as the rows below say.
  qel::testing::WriteFile(dir.path() / "packs" / "00000001.pack", "firstsecond");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "index.db").c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE objects(name TEXT PRIMARY KEY, pack INTEGER NOT NULL, offset INTEGER NOT "
        "NULL, size INTEGER NOT NULL) WITHOUT ROWID;"
        "INSERT INTO objects VALUES('index/a', 1, 0, 5), ('chunks/r/0000/b', 1, 5, 6);";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // The first start reads the table; the second no longer has it and must know the same objects
  // without it.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "index.db"));
    EXPECT_EQ(Listed(*store, ""), (std::vector<std::string>{"chunks/r/0000/b", "index/a"}));
    for (const auto& [name, want] :
         {std::pair{"index/a", "first"}, {"chunks/r/0000/b", "second"}}) {
      auto read = store->Read(name, 100);
      ASSERT_TRUE(read.has_value() && read->has_value()) << name;
      EXPECT_EQ(**read, want);
    }
    // New objects go to a new pack beside the old one.
    ASSERT_TRUE(store->Publish("index/c" + std::to_string(start), AsBytes("new")).has_value());
    // Removed again so that the second start expects the same two names as the first.
    ASSERT_TRUE(store->Remove("index/c" + std::to_string(start)).has_value());
  }
}

// Cuts the end off a closed pack and checks that listing, size lookup, read and send all agree
// that the objects are gone.
TEST(PackObjectStoreTest, AnObjectWhoseBytesAreGoneIsOutOfServiceFromTheStart) {
  qel::testing::TempDir dir;
  {
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Publish("index/a", AsBytes(std::string(5000, 'a'))).has_value());
    ASSERT_TRUE(store->Publish("index/b", AsBytes("b")).has_value());
  }
  // Lost from an earlier round than the last, whose objects a start does not read.
  std::filesystem::path pack = dir.path() / "packs" / "00000001.pack";
  // "index/b" is a single byte, so cutting 10 bytes takes it and also reaches into "index/a". That
  // is why the listing below is expected to be empty.
  std::filesystem::resize_file(pack, std::filesystem::file_size(pack) - 10);
  // Twice: the second start finds the object out of service by the record the first one wrote.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(Listed(*store, ""), std::vector<std::string>{});
    EXPECT_EQ(store->Size("index/a").value(), std::nullopt) << "a lookup must agree with a read";
    EXPECT_EQ(store->Read("index/a", 1 << 20).value(), std::nullopt);
    // The outer value() would fail the test on an error: lost bytes must look like a missing
    // object, not like a failing store.
    EXPECT_FALSE(store->ReadForSending("index/a", 1 << 20).value().has_value());
  }
  // Stored again, it is whole again.
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Publish("index/a", AsBytes("again")).has_value());
  EXPECT_EQ(store->Read("index/a", 100).value(), std::optional<std::string>("again"));
}

// The bytes a reply sends from a pack are exactly the object's, whichever pack holds it and
// whatever was stored under the name before; the file is the reply's own.
TEST(PackObjectStoreTest, ObjectsToSendAreTheirBytesInAFileOfTheirOwn) {
  qel::testing::TempDir dir;
  std::map<std::string, std::string> stored;
  {
    // Small packs, so the objects spread over several.
    auto store = PackObjectStore::Open(dir.path(), /*pack_bytes=*/4096);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // Twelve objects of 700 to 1767 bytes, 14802 in all, are several times what one pack of 4096
    // bytes takes.
    for (int i = 0; i < 12; ++i) {
      std::string name = "chunks/x.y.z/000" + std::to_string(i % 4) + "/" + std::to_string(i);
      std::string bytes(static_cast<size_t>(700 + 97 * i), static_cast<char>('a' + i));
      ASSERT_TRUE((*store)->Publish(name, AsBytes(bytes)).has_value());
      stored[name] = bytes;
    }
    // Replaced: only the new bytes are sent.
    ASSERT_TRUE((*store)->Publish("chunks/x.y.z/0000/0", AsBytes("replaced")).has_value());
    // The map holds what each name should give now, so the loop below would notice the old bytes
    // being sent.
    stored["chunks/x.y.z/0000/0"] = "replaced";
  }
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  for (const auto& [name, bytes] : stored) {
    SCOPED_TRACE(name);
    auto sendable = store->ReadForSending(name, 1 << 20);
    ASSERT_TRUE(sendable.has_value()) << sendable.error().message();
    ASSERT_TRUE(sendable->has_value());
    const ObjectStore::Sendable& s = **sendable;
    // A valid file means the reply is sent from the pack; the test after this one covers the case
    // without a file.
    ASSERT_TRUE(s.file.valid());
    ASSERT_EQ(s.size, bytes.size());
    std::string read(bytes.size(), '\0');
    // pread takes the offset as an argument and leaves the file position alone. A wrong offset or
    // size would bring in a neighbouring object's bytes.
    ASSERT_EQ(::pread(s.file.get(), read.data(), read.size(), static_cast<off_t>(s.offset)),
              static_cast<ssize_t>(read.size()));
    EXPECT_EQ(read, bytes);
  }
  EXPECT_FALSE(store->ReadForSending("chunks/x.y.z/0000/none", 1 << 20).value().has_value());
  // Object 1 has 700 + 97 = 797 bytes, over the limit of 100, and fails just as Read does.
  auto big = store->ReadForSending("chunks/x.y.z/0001/1", 100);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "chunks/x.y.z/0001/1 is larger than 100 bytes");

  // The reply's descriptor outlives the store that gave it.
  auto kept = store->ReadForSending("chunks/x.y.z/0002/2", 1 << 20);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  // Destroys the store while the reply is still held; the descriptor must go on working, since
  // sending may finish later.
  store.reset();
  std::string read(stored["chunks/x.y.z/0002/2"].size(), '\0');
  ASSERT_EQ(
      ::pread((*kept)->file.get(), read.data(), read.size(), static_cast<off_t>((*kept)->offset)),
      static_cast<ssize_t>(read.size()));
  EXPECT_EQ(read, stored["chunks/x.y.z/0002/2"]);
}

// With no descriptor left for a reply of its own, the object is sent from memory instead of
// failing.
TEST(PackObjectStoreTest, ObjectsToSendGoThroughMemoryWhenDescriptorsRunOut) {
  qel::testing::TempDir dir;
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  const std::string bytes(3000, 'q');
  ASSERT_TRUE(store->Publish("index/a", AsBytes(bytes)).has_value());
  // Opens the pack for reading while descriptors are still there.
  ASSERT_TRUE(store->ReadForSending("index/a", 1 << 20).has_value());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, and closing it at once frees that number again. All
  // numbers below it are therefore in use.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  // The limit is one more than the highest number allowed. If the lowest free number is 7, a limit
  // of 7 permits only 0 to 6, all taken, so no new descriptor can be had. Descriptors already open
  // keep working.
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  // Only the soft limit was changed, so raising it back to the saved value needs no special
  // rights.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto sendable = store->ReadForSending("index/a", 1 << 20);
  // Restored before the result is examined: an assertion that returned early would leave the rest
  // of the process without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(sendable.has_value()) << sendable.error().message();
  ASSERT_TRUE(sendable->has_value());
  // No file this time: the object travels in bytes, and size must still give its length.
  EXPECT_FALSE((*sendable)->file.valid());
  EXPECT_EQ((*sendable)->bytes, bytes);
  EXPECT_EQ((*sendable)->size, bytes.size());
}

}  // namespace
}  // namespace qel::server::testing
