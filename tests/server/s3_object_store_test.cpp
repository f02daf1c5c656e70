// Objects in a bucket of a real S3-compatible gateway: what every object store promises, the
// names in the bucket, listings across pages, and failures that name the endpoint but never the
// secret.
#include "server/s3_object_store.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ceph_cluster.hpp"
#include "object_listing.hpp"

namespace qel::server::testing {
namespace {

ByteSpan AsBytes(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ASSERT macros need a void function, so a failed open is recorded here and returned as null;
// callers check the pointer before using it.
std::unique_ptr<S3ObjectStore> OpenOrFail(const S3Settings& settings,
                                          const S3ObjectStore::Options& options = {}) {
  auto store = S3ObjectStore::Open(settings, options);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store.has_value() ? std::move(*store) : nullptr;
}

TEST(S3ObjectStoreTest, NamesMapToTheKeysClientsSeeAndBack) {
  struct Case {
    const char* name;
    const char* key;
  };
  // Only the leading directory is renamed, chunks/ to chunk/, and the rest of a name is kept. The
  // bare "chunks" gains a slash as well, while "chunk" passes through as it is.
  const Case cases[] = {
      {"chunks/a.b.c/0123/0123abcd.cacnk", "chunk/a.b.c/0123/0123abcd.cacnk"},
      {"index/00ff", "index/00ff"},
      {"chunks/", "chunk/"},
      {"chunks", "chunk/"},
      {"chunk", "chunk"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(S3ObjectStore::KeyOf(c.name), c.key);
  }
  EXPECT_EQ(S3ObjectStore::NameOf("chunk/a.b.c/0123/0123abcd.cacnk"),
            "chunks/a.b.c/0123/0123abcd.cacnk");
  EXPECT_EQ(S3ObjectStore::NameOf("index/00ff"), "index/00ff");
}

// Eight threads publish ten objects each, even ones through the first store and odd ones through
// the second, and every object is then read through the store that did not write it.
TEST(S3ObjectStoreTest, ConcurrentPublicationsFromTwoStoresAllLandWhole) {
  S3Settings bucket = NewTestBucket();
  if (bucket.endpoint.empty()) {
    return;
  }
  // Two stores on one bucket, as two servers; opened together, both find or create the bucket.
  std::unique_ptr<S3ObjectStore> stores[2];
  {
    // The latch holds both threads until each is ready, so the two Open calls overlap. The
    // jthreads join when the vector goes out of scope, so both pointers are set before they are
    // checked.
    std::latch start(2);
    std::vector<std::jthread> openers;
    for (int i = 0; i < 2; ++i) {
      openers.emplace_back([&, i] {
        start.arrive_and_wait();
        stores[i] = OpenOrFail(bucket);
      });
    }
  }
  ASSERT_TRUE(stores[0] && stores[1]);
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  // Length and letter tell the objects apart: t=2, i=3 gives 100+74+3 = 177 times 'c', and t=1,
  // i=0 gives 300037 times 'b'. Small and large bodies are thus written at the same time, and a
  // mixed-up one would not compare equal.
  auto content = [](int t, int i) {
    return std::string(t % 2 == 0 ? 100 + t * 37 + i : 300000 + t * 37 + i, char('a' + t));
  };
  auto name = [](int t, int i) {
    return "chunks/r.s.t/" + std::to_string(t) + "/" + std::to_string(100 + i);
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = stores[t % 2]->Publish(name(t, i), AsBytes(content(t, i)));
          EXPECT_TRUE(r.has_value()) << r.error().message();
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      SCOPED_TRACE(name(t, i));
      // The limit of 1048576 bytes is above the largest object, 300000+7*37+9 = 300268. The outer
      // result tells whether the read worked, the inner optional whether the object exists.
      auto read = stores[(t + 1) % 2]->Read(name(t, i), 1 << 20);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(**read, content(t, i));
      EXPECT_EQ(stores[0]->Size(name(t, i)).value(), content(t, i).size());
    }
  }
  EXPECT_EQ(Listed(*stores[0], "chunks/r.s.t/").size(), size_t{kThreads * kEach});
}

TEST(S3ObjectStoreTest, ListingAcrossPagesRemovalAndReplacementSeeOnlyWhatIsStored) {
  S3Settings bucket = NewTestBucket();
  if (bucket.endpoint.empty()) {
    return;
  }
  // Pages of two entries: every listing below spans several.
  S3ObjectStore::Options options;
  options.list_page = 2;
  auto store = OpenOrFail(bucket, options);
  ASSERT_TRUE(store);
  // Kept in sorted order, as the listings are compared in order. a.b.cd begins with the text of
  // a.b.c, so only the slash at the end of a prefix keeps the two apart.
  const std::vector<std::string> all = {"chunks/a.b.c/0000/y",
                                        "chunks/a.b.c/0001/x",
                                        "chunks/a.b.c/0001/x+y",
                                        "chunks/a.b.cd/z",
                                        "index/1",
                                        "index/2",
                                        "index/3"};
  for (const std::string& n : all) {
    ASSERT_TRUE(store->Publish(n, AsBytes(n + std::string(500, 'b'))).has_value()) << n;
  }
  struct Case {
    const char* prefix;
    std::vector<std::string> names;
  };
  // At two entries a page the three-name listings take two pages and the full one, with seven
  // names, takes four.
  const Case cases[] = {
      {"chunks/a.b.c/", {"chunks/a.b.c/0000/y", "chunks/a.b.c/0001/x", "chunks/a.b.c/0001/x+y"}},
      {"index/", {"index/1", "index/2", "index/3"}},
      {"chunks/a.b.cd/", {"chunks/a.b.cd/z"}},
      {"chunks/q", {}},
      {"", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(Listed(*store, c.prefix), c.names);
  }

  ASSERT_TRUE(store->Remove("index/1").has_value());
  ASSERT_TRUE(store->Remove("index/never").has_value()) << "removing nothing is no error";
  EXPECT_EQ(Listed(*store, "index/"), (std::vector<std::string>{"index/2", "index/3"}));
  // Absence is not a failure: Read and Size succeed with an empty optional and Exists with false.
  auto gone = store->Read("index/1", 1 << 20);
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(store->Exists("index/1").value(), false);
  EXPECT_EQ(store->Size("index/never").value(), std::nullopt);

  // A new publication replaces the object whole; an empty object is an object.
  ASSERT_TRUE(store->Publish("index/2", AsBytes("short")).has_value());
  // The old body had 507 bytes, 7 of name and 500 of filler, so anything left of it would break
  // the limit of 100 or the comparison.
  EXPECT_EQ(store->Read("index/2", 100).value(), std::optional<std::string>("short"));
  EXPECT_EQ(store->Size("index/2").value(), std::optional<uint64_t>(5));
  ASSERT_TRUE(store->Publish("index/3", AsBytes("")).has_value());
  EXPECT_EQ(store->Read("index/3", 100).value(), std::optional<std::string>(""));

  auto large = store->Read("index/2", 4);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message(), "index/2 is larger than 4 bytes");

  // A listing stops at the first failure of its callback, pages or not.
  size_t seen = 0;
  // Six objects are left by now; the callback fails on the third, which lies on the second page,
  // and must not be called again.
  auto stopped = store->List("", [&](std::string_view, uint64_t) -> Result<void> {
    return ++seen == 3 ? Fail("enough") : Result<void>();
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(seen, 3u);
}

TEST(S3ObjectStoreTest, FailuresNameTheEndpointAndNeverTheSecret) {
  S3Settings bucket = NewTestBucket();
  if (bucket.endpoint.empty()) {
    return;
  }
  S3ObjectStore::Options quick;
  quick.connect_timeout = std::chrono::milliseconds(500);
  quick.attempts = 1;
  S3Settings wrong_secret = bucket;
  wrong_secret.secret_key = "Sk-wrong-9d2f";
  S3Settings nobody_there = bucket;
  // A port nobody listens on: the gateway's own, plus one, is not it for sure; port 1 is.
  nobody_there.endpoint = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    S3Settings settings;
    std::string starts;
  };
  const Case cases[] = {
      {"wrong secret", wrong_secret,
       "object store " + bucket.endpoint + "/" + bucket.bucket +
           ": access denied: check the access key and the secret key"},
      {"nobody listening", nobody_there,
       "object store http://127.0.0.1:1/" + bucket.bucket + ": cannot reach http://127.0.0.1:1/" +
           bucket.bucket + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = S3ObjectStore::Open(c.settings, quick);
    ASSERT_FALSE(store.has_value());
    const std::string& msg = store.error().message();
    EXPECT_TRUE(msg.starts_with(c.starts)) << msg;
    // Looks for the secret this case was opened with: the wrong one first, the real one in the
    // second case.
    EXPECT_EQ(msg.find(c.settings.secret_key), std::string::npos) << msg;
  }

  // The gateway gone while a store uses it: each operation fails naming the object and the
  // endpoint, and works again once the gateway is back.
  auto store = OpenOrFail(bucket, quick);
  ASSERT_TRUE(store);
  // The store is opened before the pause because Open contacts the gateway too. The gateway is
  // resumed before the first ASSERT, since a failing one returns at once and would leave it paused
  // for the tests that follow.
  PauseTestGateway();
  auto stored = store->Publish("index/9", AsBytes("nine"));
  auto read = store->Read("index/9", 100);
  ResumeTestGateway();
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().message().starts_with("storing index/9: cannot reach " +
                                                   bucket.endpoint + "/" + bucket.bucket))
      << stored.error().message();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message().starts_with("reading index/9: cannot reach "))
      << read.error().message();
  EXPECT_EQ(stored.error().message().find(kTestS3SecretKey), std::string::npos);
  // The same store object is used, so it must recover without being opened again.
  ASSERT_TRUE(store->Publish("index/9", AsBytes("nine")).has_value());
  EXPECT_EQ(store->Read("index/9", 100).value(), std::optional<std::string>("nine"));
}

}  // namespace
}  // namespace qel::server::testing
