#include "qel/castore/remote/remotehttp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "object_server.hpp"

#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/remote/remotehttpindex.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using std::chrono::milliseconds;
using testing::ObjectServer;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A store base on `url`; fails the test when it cannot be built.
std::shared_ptr<RemoteHTTPBase> Base(const std::string& url, StoreOptions opt = {}) {
  auto u = ParseURL(url);
  EXPECT_TRUE(u.has_value());
  auto base = NewRemoteHTTPStoreBase(*u, opt);
  EXPECT_TRUE(base.has_value()) << base.error().message();
  return base ? *base : nullptr;
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(StoreBaseTest, ConstructionChecksSchemeAndAddsTrailingSlash) {
  struct Case {
    const char* name;
    const char* url;
    const char* want_string;  // nullptr: construction fails with want_error
    const char* want_error;
  };
  const Case cases[] = {
      {"host only", "http://example.test", "http://example.test/", nullptr},
      {"path without slash", "http://example.test/chunk/x", "http://example.test/chunk/x/",
       nullptr},
      {"path with slash", "https://example.test:8443/chunk/", "https://example.test:8443/chunk/",
       nullptr},
      {"upper-case scheme", "HTTP://example.test/a", "http://example.test/a/", nullptr},
      {"ftp", "ftp://example.test/a", nullptr, "unsupported scheme ftp, expected http or https"},
      {"no scheme", "example.test/a", nullptr, "unsupported scheme , expected http or https"},
      {"empty", "", nullptr, "unsupported scheme , expected http or https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.has_value());
    auto base = NewRemoteHTTPStoreBase(*u, StoreOptions{});
    if (c.want_string == nullptr) {
      ASSERT_FALSE(base.has_value());
      EXPECT_EQ(base.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(base.has_value()) << base.error().message();
    EXPECT_EQ((*base)->String(), c.want_string);
    // The caller's URL shows the change too.
    EXPECT_EQ(u->String(), c.want_string);
  }
}

TEST(StoreBaseTest, TlsFilesAreCheckedAtConstruction) {
  testing::TempDir dir;
  testing::WriteFile(dir / "empty.pem", "no certificates in here\n");
  struct Case {
    const char* name;
    StoreOptions opt;
    std::string want;
  };
  StoreOptions missing_ca;
  missing_ca.CACert = dir / "missing.pem";
  StoreOptions empty_ca;
  empty_ca.CACert = dir / "empty.pem";
  StoreOptions bad_cert;
  bad_cert.ClientCert = dir / "cert.pem";
  bad_cert.ClientKey = dir / "key.pem";
  const Case cases[] = {
      {"missing CA file", missing_ca,
       "open " + (dir / "missing.pem") + ": no such file or directory"},
      {"CA file without certificates", empty_ca, "no CA certificates found in ca-cert file"},
      {"unreadable client certificate", bad_cert,
       "failed to load client certificate from " + (dir / "cert.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseURL("https://example.test/");
    ASSERT_TRUE(u.has_value());
    auto base = NewRemoteHTTPStoreBase(*u, c.opt);
    ASSERT_FALSE(base.has_value());
    EXPECT_EQ(base.error().message(), c.want);
  }
}

TEST(StoreBaseTest, ObjectsLiveBelowTheBasePath) {
  ObjectServer server;
  server.PutObject("/chunk/x/abcd/ef.cacnk", "payload");
  auto base = Base(server.URL() + "/chunk/x");
  ASSERT_TRUE(base);
  auto obj = base->GetObject("abcd/ef.cacnk", kMaxChunkObjectSize);
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  EXPECT_EQ(std::string(obj->span().begin(), obj->span().end()), "payload");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/chunk/x/abcd/ef.cacnk");
}

TEST(StoreBaseTest, GetRetriesOnlyServerErrorsUpToTheAttemptLimit) {
  struct Case {
    const char* name;
    int error_retry;
    std::vector<int> faults;  // statuses answered before the object is served
    size_t want_requests;
    std::vector<milliseconds> want_pauses;
    std::string want_error;  // empty: success
  };
  const milliseconds base_interval{7};
  const Case cases[] = {
      {"500 twice then 200", 3, {500, 500}, 3, {milliseconds(7), milliseconds(14)}, ""},
      {"503 with one attempt", 1, {503}, 1, {}, "unexpected status code 503 from obj"},
      {"503 with zero attempts", 0, {503}, 1, {}, "unexpected status code 503 from obj"},
      {"503 with negative attempts", -2, {503}, 1, {}, "unexpected status code 503 from obj"},
      {"server errors exhaust the attempts",
       3,
       {502, 500, 503, 500},
       3,
       {milliseconds(7), milliseconds(14)},
       "unexpected status code 503 from obj"},
      {"404 is final", 3, {404}, 1, {}, "object obj missing from store"},
      {"403 is final", 3, {403}, 1, {}, "unexpected status code 403 from obj"},
      {"429 is final", 3, {429}, 1, {}, "unexpected status code 429 from obj"},
  };
  // Whole, or begun and then finished: the same attempts, pauses and outcomes.
  for (bool begun : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (begun ? ", begun" : ", whole"));
      ObjectServer server;
      server.PutObject("/obj", "data");
      for (int status : c.faults) {
        server.FailNext("GET", status);
      }
      StoreOptions opt;
      opt.ErrorRetry = c.error_retry;
      opt.ErrorRetryBaseInterval = base_interval;
      auto base = Base(server.URL(), opt);
      ASSERT_TRUE(base);
      std::vector<milliseconds> pauses;
      base->SetSleepForTesting([&](milliseconds d) { pauses.push_back(d); });
      Result<SharedBytes> obj = SharedBytes();
      if (begun) {
        auto get = base->Begin("GET", "obj", std::nullopt, kMaxChunkObjectSize);
        ASSERT_TRUE(get.has_value());
        auto res = base->Finish(*get);
        obj = res ? RemoteHTTPBase::ObjectBody(std::move(*res), "obj") : Fail(res.error());
      } else {
        obj = base->GetObject("obj", kMaxChunkObjectSize);
      }
      EXPECT_EQ(server.Count("GET"), c.want_requests);
      EXPECT_EQ(pauses, c.want_pauses);
      if (c.want_error.empty()) {
        ASSERT_TRUE(obj.has_value()) << obj.error().message();
        EXPECT_EQ(obj->size(), 4u);
      } else {
        ASSERT_FALSE(obj.has_value());
        EXPECT_EQ(obj.error().message(), c.want_error);
      }
    }
  }
}

TEST(ChunkStoreTest, BegunFetchesGiveWhatAFetchGives) {
  ObjectServer server;
  auto u = ParseURL(server.URL());
  ASSERT_TRUE(u.has_value());
  auto store = NewRemoteHTTPStore(*u, StoreOptions{});
  ASSERT_TRUE(store.has_value());
  Chunk stored = NewChunk(SharedBytes(B(std::string(5000, 'z'))));
  ASSERT_TRUE((*store)->StoreChunk(stored).has_value());
  Chunk missing = NewChunk(SharedBytes(B("never stored")));
  // Several begun before any is waited for, taken in another order than begun.
  auto a = (*store)->StartGetChunk(stored.ID());
  auto b = (*store)->StartGetChunk(missing.ID());
  auto c = (*store)->StartGetChunk(stored.ID());
  for (auto* fetch : {&c, &b, &a}) {
    const bool is_missing = fetch == &b;
    SCOPED_TRACE(is_missing ? "missing" : "stored");
    bool unchecked = false;
    auto got = (*fetch)->Wait(unchecked);
    bool want_unchecked = false;
    auto want =
        (*store)->GetChunkUnchecked(is_missing ? missing.ID() : stored.ID(), want_unchecked);
    ASSERT_EQ(got.has_value(), want.has_value());
    EXPECT_EQ(unchecked, want_unchecked);
    if (!want) {
      EXPECT_EQ(got.error().kind(), ErrorKind::NoSuchObject);
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    auto text = [](Chunk chunk) {
      auto data = chunk.Data();
      EXPECT_TRUE(data.has_value());
      ByteSpan bytes = data ? data->span() : ByteSpan();
      return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text(*got), std::string(5000, 'z'));
    EXPECT_EQ(text(*got), text(*want));
  }
}

TEST(StoreBaseTest, MissingObjectIsNoSuchObjectNamingTheObject) {
  ObjectServer server;
  auto base = Base(server.URL() + "/index/");
  ASSERT_TRUE(base);
  auto obj = base->GetObject("v1", kMaxChunkObjectSize);
  ASSERT_FALSE(obj.has_value());
  EXPECT_EQ(obj.error().kind(), ErrorKind::NoSuchObject);
  EXPECT_EQ(obj.error().location(), "v1");
  EXPECT_EQ(obj.error().message(), "object v1 missing from store");
}

TEST(StoreBaseTest, TransportFailuresAreRetriedAndNameTheUrl) {
  const int port = ClosedPort();
  StoreOptions opt;
  opt.ErrorRetry = 3;
  auto base = Base("http://127.0.0.1:" + std::to_string(port) + "/store", opt);
  ASSERT_TRUE(base);
  int pauses = 0;
  base->SetSleepForTesting([&](milliseconds) { ++pauses; });
  auto obj = base->GetObject("a/b", kMaxChunkObjectSize);
  ASSERT_FALSE(obj.has_value());
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/store/a/b: ";
  EXPECT_EQ(obj.error().message().substr(0, prefix.size()), prefix) << obj.error().message();
  EXPECT_GT(obj.error().message().size(), prefix.size());
  EXPECT_EQ(pauses, 2);
}

TEST(StoreBaseTest, ExchangeThatOutlivesTheTimeoutFails) {
  // A socket that listens but never accepts: the connection is made, no answer ever comes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  StoreOptions opt;
  opt.Timeout = milliseconds(150);
  auto base = Base("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", opt);
  ASSERT_TRUE(base);
  auto obj = base->GetObject("x", kMaxChunkObjectSize);
  close(fd);
  ASSERT_FALSE(obj.has_value());
  EXPECT_NE(obj.error().message().find("/x: "), std::string::npos) << obj.error().message();
}

TEST(StoreBaseTest, NegativeTimeoutStillServesRequests) {
  ObjectServer server;
  server.PutObject("/o", "x");
  StoreOptions opt;
  opt.Timeout = milliseconds(-1);
  auto base = Base(server.URL(), opt);
  ASSERT_TRUE(base);
  EXPECT_TRUE(base->GetObject("o", kMaxChunkObjectSize).has_value());
}

TEST(StoreBaseTest, PutSucceedsOnlyWith200AndOtherwiseFailsWithTheBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int error_retry;
    size_t want_puts;
    bool want_ok;
  };
  const Case cases[] = {
      {"200", 200, "", 3, 1, true},
      {"201 with a body", 201, "created elsewhere", 3, 1, false},
      {"204 without a body", 204, "", 3, 1, false},
      {"400", 400, "bad chunk", 3, 1, false},
      {"500 on every attempt", 500, "disk full", 3, 3, false},
  };
  // Whole, or begun and then waited for: the same attempts and outcomes.
  for (bool begun : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (begun ? ", begun" : ", whole"));
      ObjectServer server;
      if (c.status != 200) {
        server.FailNext("PUT", c.status, c.body, 100);
      }
      StoreOptions opt;
      opt.ErrorRetry = c.error_retry;
      auto base = Base(server.URL(), opt);
      ASSERT_TRUE(base);
      Result<void> res;
      if (begun) {
        auto upload = base->StartStoreObject("obj", SharedBytes(B("hello")));
        ASSERT_TRUE(upload.has_value());
        res = (*upload)->Wait();
      } else {
        res = base->StoreObject("obj", [] {
          RequestBody body;
          body.bytes = SharedBytes(B("hello"));
          return Result<RequestBody>(std::move(body));
        });
      }
      EXPECT_EQ(server.Count("PUT"), c.want_puts);
      if (c.want_ok) {
        ASSERT_TRUE(res.has_value()) << res.error().message();
        EXPECT_EQ(server.GetObject("/obj"), "hello");
      } else {
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().message(), c.body);
      }
    }
  }
}

TEST(StoreBaseTest, BegunUploadDoesNotWaitForItsAnswer) {
  qel::testing::FakeServer fake;
  std::latch answer(1);
  std::atomic<int> puts{0};
  std::string received;
  fake.server().Put("/.*", [&](const httplib::Request& req, httplib::Response& res) {
    puts.fetch_add(1);
    received = req.body;
    answer.wait();
    res.status = 200;
  });
  fake.Start();
  auto base = Base(fake.url() + "/");
  ASSERT_TRUE(base);
  auto upload = base->StartStoreObject("obj", SharedBytes(B("early bytes")));
  ASSERT_TRUE(upload.has_value());
  // The server holds its answer back until this thread lets it go: a start that waited for it
  // would never have returned.
  answer.count_down();
  auto res = (*upload)->Wait();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(puts.load(), 1);
  EXPECT_EQ(received, "early bytes");
}

TEST(StoreBaseTest, CancellationEndsABegunUploadAndAnUnansweredOneCanBeDropped) {
  qel::testing::FakeServer fake;
  std::latch release(1);
  fake.server().Put("/.*", [&](const httplib::Request&, httplib::Response& res) {
    release.wait();
    res.status = 200;
  });
  fake.Start();
  CancelSource cancel;
  StoreOptions opt;
  opt.ErrorRetry = 3;
  opt.Ctx = cancel.context();
  auto base = Base(fake.url() + "/", opt);
  ASSERT_TRUE(base);
  {
    // Dropped unanswered: the store stays usable.
    auto dropped = base->StartStoreObject("a", SharedBytes(B("a")));
    ASSERT_TRUE(dropped.has_value());
  }
  auto upload = base->StartStoreObject("b", SharedBytes(B("b")));
  ASSERT_TRUE(upload.has_value());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel.Cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  auto res = (*upload)->Wait();
  const auto waited = std::chrono::steady_clock::now() - begin;
  canceller.join();
  release.count_down();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), ErrorKind::Interrupted);
  EXPECT_LT(waited, std::chrono::seconds(10));

  // Once cancelled, a begun upload sends nothing and fails the same way.
  auto late = base->StartStoreObject("c", SharedBytes(B("c")));
  ASSERT_TRUE(late.has_value());
  auto late_res = (*late)->Wait();
  ASSERT_FALSE(late_res.has_value());
  EXPECT_EQ(late_res.error().kind(), ErrorKind::Interrupted);
}

TEST(StoreBaseTest, AuthorizationIsSentVerbatimOnlyWhenSet) {
  struct Case {
    const char* name;
    std::string auth;
  };
  const Case cases[] = {{"unset", ""}, {"token", "Bearer abc.def"}, {"basic", "Basic dTpw=="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectServer server;
    StoreOptions opt;
    opt.HTTPAuth = c.auth;
    auto u = ParseURL(server.URL() + "/chunk");
    ASSERT_TRUE(u.has_value());
    auto store = NewRemoteHTTPStore(*u, opt);
    ASSERT_TRUE(store.has_value());
    Chunk chunk = NewChunk(SharedBytes(B("some bytes")));
    ASSERT_TRUE((*store)->StoreChunk(chunk).has_value());
    ASSERT_TRUE((*store)->HasChunk(chunk.ID()).has_value());
    ASSERT_TRUE((*store)->GetChunk(chunk.ID()).has_value());
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) {
      SCOPED_TRACE(s.method);
      if (c.auth.empty()) {
        EXPECT_FALSE(s.authorization.has_value());
      } else {
        EXPECT_EQ(s.authorization, c.auth);
      }
    }
  }
}

TEST(ChunkStoreTest, ObjectNamesFollowTheIdentity) {
  ChunkID zero;
  ChunkID mixed;
  for (size_t i = 0; i < mixed.bytes.size(); ++i) {
    mixed.bytes[i] = static_cast<uint8_t>(0x1a + i);
  }
  struct Case {
    const char* name;
    ChunkID id;
    bool uncompressed;
    std::string want;
  };
  const std::string zeros(64, '0');
  const Case cases[] = {
      {"zero id", zero, false, "0000/" + zeros + ".cacnk"},
      {"zero id uncompressed", zero, true, "0000/" + zeros},
      {"mixed id", mixed, false, "1a1b/" + mixed.String() + ".cacnk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOptions opt;
    opt.Uncompressed = c.uncompressed;
    RemoteHTTP store(Base("http://example.test/chunk/", opt));
    EXPECT_EQ(store.nameFromID(c.id), c.want);
  }
}

TEST(ChunkStoreTest, StoredChunkReadsBackInBothStorageForms) {
  for (bool uncompressed : {false, true}) {
    SCOPED_TRACE(uncompressed ? "uncompressed" : "compressed");
    ObjectServer server;
    StoreOptions opt;
    opt.Uncompressed = uncompressed;
    auto u = ParseURL(server.URL() + "/chunk/x.y.z");
    ASSERT_TRUE(u.has_value());
    auto store = NewRemoteHTTPStore(*u, opt);
    ASSERT_TRUE(store.has_value());
    Bytes plain(5000);
    for (size_t i = 0; i < plain.size(); ++i) {
      plain[i] = static_cast<uint8_t>(i % 7);
    }
    Chunk chunk = NewChunk(SharedBytes(plain));
    const ChunkID id = chunk.ID();
    ASSERT_TRUE((*store)->StoreChunk(chunk).has_value());

    const std::string path = "/chunk/x.y.z/" + (*store)->nameFromID(id);
    auto stored = server.GetObject(path);
    ASSERT_TRUE(stored.has_value());
    if (uncompressed) {
      EXPECT_EQ(*stored, std::string(plain.begin(), plain.end()));
    } else {
      auto decoded =
          Decompress(ByteSpan(reinterpret_cast<const uint8_t*>(stored->data()), stored->size()));
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(Bytes(decoded->span().begin(), decoded->span().end()), plain);
    }
    // Declared length, no 100-continue round trip, no chunked coding for chunk uploads.
    auto put = server.Requests().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.content_length, std::to_string(stored->size()));
    EXPECT_FALSE(put.expect.has_value());
    EXPECT_FALSE(put.transfer_encoding.has_value());

    auto back = (*store)->GetChunk(id);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->ID(), id);
    auto data = back->Data();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(Bytes(data->span().begin(), data->span().end()), plain);
  }
}

TEST(ChunkStoreTest, RetriedUploadSendsTheSameBytesEachTime) {
  ObjectServer server;
  server.FailNext("PUT", 503, "", 2);
  StoreOptions opt;
  opt.ErrorRetry = 3;
  auto u = ParseURL(server.URL());
  ASSERT_TRUE(u.has_value());
  auto store = NewRemoteHTTPStore(*u, opt);
  ASSERT_TRUE(store.has_value());
  Chunk chunk = NewChunk(SharedBytes(B(std::string(3000, 'q'))));
  ASSERT_TRUE((*store)->StoreChunk(chunk).has_value());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.body_size, seen.back().body_size);
    EXPECT_GT(s.body_size, 0u);
  }
}

TEST(ChunkStoreTest, HasChunkStatuses) {
  struct Case {
    const char* name;
    std::vector<int> faults;
    bool present;
    std::optional<bool> want;
    std::string want_error;
    size_t want_heads;
  };
  const Case cases[] = {
      {"present", {}, true, true, "", 1},
      {"absent", {}, false, false, "", 1},
      {"403", {403}, true, std::nullopt, "unexpected status code: 403", 1},
      {"500 then present", {500}, true, true, "", 2},
      {"503 on every attempt",
       {503, 503, 503},
       true,
       std::nullopt,
       "unexpected status code: 503",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectServer server;
    StoreOptions opt;
    opt.ErrorRetry = 3;
    auto u = ParseURL(server.URL() + "/c");
    ASSERT_TRUE(u.has_value());
    auto store = NewRemoteHTTPStore(*u, opt);
    ASSERT_TRUE(store.has_value());
    ChunkID id = Digest.Sum(B("x"));
    if (c.present) {
      server.PutObject("/c/" + (*store)->nameFromID(id), "whatever");
    }
    for (int status : c.faults) {
      server.FailNext("HEAD", status);
    }
    auto has = (*store)->HasChunk(id);
    EXPECT_EQ(server.Count("HEAD"), c.want_heads);
    if (c.want) {
      ASSERT_TRUE(has.has_value()) << has.error().message();
      EXPECT_EQ(*has, *c.want);
    } else {
      ASSERT_FALSE(has.has_value());
      EXPECT_EQ(has.error().message(), c.want_error);
    }
  }
}

TEST(ChunkStoreTest, FetchedChunkIsVerifiedUnlessSkipVerify) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip verify" : "verify");
    ObjectServer server;
    StoreOptions opt;
    opt.SkipVerify = skip;
    auto u = ParseURL(server.URL());
    ASSERT_TRUE(u.has_value());
    auto store = NewRemoteHTTPStore(*u, opt);
    ASSERT_TRUE(store.has_value());
    // The object under `asked` holds the bytes of another chunk.
    const ChunkID asked = Digest.Sum(B("asked for"));
    const ChunkID actual = Digest.Sum(B("other bytes"));
    auto compressed = Compress(B("other bytes"));
    ASSERT_TRUE(compressed.has_value());
    server.PutObject("/" + (*store)->nameFromID(asked),
                     std::string(compressed->span().begin(), compressed->span().end()));
    auto chunk = (*store)->GetChunk(asked);
    if (skip) {
      ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
      EXPECT_EQ(chunk->ID(), asked);
    } else {
      ASSERT_FALSE(chunk.has_value());
      EXPECT_EQ(chunk.error().kind(), ErrorKind::ChunkInvalid);
      EXPECT_EQ(chunk.error().message(),
                "chunk id " + asked.String() + " does not match its hash " + actual.String());
    }
  }
}

TEST(ChunkStoreTest, MissingChunkNamesTheObject) {
  ObjectServer server;
  auto u = ParseURL(server.URL() + "/chunk/r");
  ASSERT_TRUE(u.has_value());
  auto store = NewRemoteHTTPStore(*u, StoreOptions{});
  ASSERT_TRUE(store.has_value());
  const ChunkID id = Digest.Sum(B("absent"));
  auto chunk = (*store)->GetChunk(id);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().kind(), ErrorKind::NoSuchObject);
  EXPECT_EQ(chunk.error().message(),
            "object " + id.String().substr(0, 4) + "/" + id.String() + ".cacnk missing from store");
}

Index SampleIndex(size_t k) {
  Index idx;
  idx.Index.FeatureFlags = 0xB000000010001F22;
  idx.Index.ChunkSizeMin = 16;
  idx.Index.ChunkSizeAvg = 64;
  idx.Index.ChunkSizeMax = 256;
  uint64_t start = 0;
  for (size_t i = 0; i < k; ++i) {
    IndexChunk c;
    c.ID = Digest.Sum(B("chunk " + std::to_string(i)));
    c.Start = start;
    c.Size = 100 + i % 50;
    start += c.Size;
    idx.Chunks.push_back(c);
  }
  return idx;
}

TEST(IndexStoreTest, StoredIndexIsStreamedAndReadsBack) {
  for (size_t k : {size_t{0}, size_t{1}, size_t{3000}}) {
    SCOPED_TRACE(k);
    ObjectServer server;
    auto u = ParseURL(server.URL() + "/index");
    ASSERT_TRUE(u.has_value());
    auto store = NewRemoteHTTPIndexStore(*u, StoreOptions{});
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->String(), server.URL() + "/index/");
    const Index idx = SampleIndex(k);
    auto stored = (*store)->StoreIndex("v-123", idx);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();

    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/index/v-123");
    EXPECT_EQ(seen[0].body_size, 104 + 40 * k);
    EXPECT_EQ(seen[0].transfer_encoding, "chunked");
    EXPECT_FALSE(seen[0].content_length.has_value());
    EXPECT_FALSE(seen[0].expect.has_value());

    auto back = (*store)->GetIndex("v-123");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->Chunks, idx.Chunks);
    EXPECT_EQ(back->Index.FeatureFlags, idx.Index.FeatureFlags);
    EXPECT_EQ(back->Index.ChunkSizeMax, idx.Index.ChunkSizeMax);

    auto reader = (*store)->GetIndexReader("v-123");
    ASSERT_TRUE(reader.has_value());
    auto bytes = ReadAll(**reader);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 104 + 40 * k);
    EXPECT_TRUE((*reader)->Close().has_value());
  }
}

TEST(IndexStoreTest, EveryAttemptStreamsTheWholeIndexAgain) {
  ObjectServer server;
  server.FailNext("PUT", 502, "", 1);
  StoreOptions opt;
  opt.ErrorRetry = 2;
  auto u = ParseURL(server.URL());
  ASSERT_TRUE(u.has_value());
  auto store = NewRemoteHTTPIndexStore(*u, opt);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->StoreIndex("v", SampleIndex(200)).has_value());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body_size, 104u + 40u * 200u);
  EXPECT_EQ(seen[1].body_size, 104u + 40u * 200u);
}

TEST(IndexStoreTest, Failures) {
  ObjectServer server;
  auto u = ParseURL(server.URL() + "/index/");
  ASSERT_TRUE(u.has_value());
  auto store = NewRemoteHTTPIndexStore(*u, StoreOptions{});
  ASSERT_TRUE(store.has_value());

  auto missing = (*store)->GetIndex("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NoSuchObject);
  EXPECT_EQ(missing.error().message(), "object nope missing from store");

  server.PutObject("/index/garbage", "");
  auto garbage = (*store)->GetIndex("garbage");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message(), "input is not an index file");

  server.SetPutReply(201, "stored somewhere else");
  auto put = (*store)->StoreIndex("v", SampleIndex(2));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message(), "stored somewhere else");

  // An index store makes one attempt unless told otherwise.
  server.FailNext("GET", 500, "", 5);
  auto once = (*store)->GetIndex("v");
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().message(), "unexpected status code 500 from v");
  EXPECT_EQ(server.Count("GET"), 3u);
}

TEST(StoreBaseTest, ObjectsBeyondTheirKindsLimitFailAtOnceWithoutRetrying) {
  ObjectServer server;
  const std::string big(kMaxChunkObjectSize + 1, 'b');
  const ChunkID id = Digest.Sum(B("big"));
  const std::string chunk_name = id.String().substr(0, 4) + "/" + id.String() + ".cacnk";
  server.PutObject("/chunk/" + chunk_name, big);
  server.PutObject("/index/big", big);
  StoreOptions opt;
  opt.ErrorRetry = 3;

  auto cu = ParseURL(server.URL() + "/chunk");
  ASSERT_TRUE(cu.has_value());
  auto chunks = NewRemoteHTTPStore(*cu, opt);
  ASSERT_TRUE(chunks.has_value());
  int pauses = 0;
  (*chunks)->base().SetSleepForTesting([&](milliseconds) { ++pauses; });
  auto chunk = (*chunks)->GetChunk(id);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().kind(), ErrorKind::ReplyTooLarge);
  EXPECT_EQ(chunk.error().message(), server.URL() + "/chunk/" + chunk_name +
                                         ": reply of 1048577 bytes exceeds the limit of 1048576 "
                                         "bytes");
  EXPECT_EQ(server.Count("GET"), 1u);
  EXPECT_EQ(pauses, 0);

  // The same size is well within what an index may be.
  auto iu = ParseURL(server.URL() + "/index");
  ASSERT_TRUE(iu.has_value());
  auto indexes = NewRemoteHTTPIndexStore(*iu, opt);
  ASSERT_TRUE(indexes.has_value());
  auto reader = (*indexes)->GetIndexReader("big");
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto got = ReadAll(**reader);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
}

TEST(StoreBaseTest, CancellationEndsTheAttemptsAndThePauseBetweenThem) {
  qel::testing::FakeServer fake;
  std::atomic<int> requests{0};
  std::latch first(1);
  fake.server().Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    if (requests.fetch_add(1) == 0) {
      first.count_down();
    }
  });
  fake.Start();
  CancelSource cancel;
  StoreOptions opt;
  opt.ErrorRetry = 3;
  // Long enough that a pause that ignored the cancellation would let a second attempt through
  // only after the test has looked.
  opt.ErrorRetryBaseInterval = milliseconds(20000);
  opt.Ctx = cancel.context();
  auto base = Base(fake.url() + "/", opt);
  ASSERT_TRUE(base);
  std::optional<Result<SharedBytes>> got;
  std::thread t([&] { got = base->GetObject("obj", kMaxChunkObjectSize); });
  first.wait();
  cancel.Cancel();
  t.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(got->error().message(), "interrupted");
  EXPECT_EQ(requests.load(), 1);

  // Once cancelled, no attempt starts at all.
  auto again = base->GetObject("obj", kMaxChunkObjectSize);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(requests.load(), 1);
}

TEST(StoreBaseTest, UrlsInMessagesShowNoPassword) {
  const int port = ClosedPort();
  auto base = Base("http://reader:s3cret@127.0.0.1:" + std::to_string(port) + "/store");
  ASSERT_TRUE(base);
  auto obj = base->GetObject("a/b", kMaxChunkObjectSize);
  ASSERT_FALSE(obj.has_value());
  const std::string prefix =
      "http://reader:xxxxx@127.0.0.1:" + std::to_string(port) + "/store/a/b: ";
  EXPECT_EQ(obj.error().message().substr(0, prefix.size()), prefix) << obj.error().message();
}

}  // namespace
}  // namespace qel::castore
