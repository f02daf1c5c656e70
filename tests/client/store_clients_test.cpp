/*
 * Exercises the index and chunk store clients against an in-process HTTP server, checking both the
 * requests they send and the errors they report. Tests on the StoreFake fixture set a script of
 * replies, call a client, then compare the recorded requests. The server's threads and the test
 * body share the script and the log under one mutex. A new script restarts the replies but keeps
 * the log, so request counts add up over a test. The plain tests cover construction, options and
 * address errors without that server.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_server.hpp"

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/client/index_server.hpp"
#include "qel/client/store_server.hpp"

namespace qel::client {
namespace {

using qel::testing::FakeServer;

// Chunks lie end to end, as each start is the sum of the sizes before it. With three chunks the
// sizes are 1000, 1001 and 1002 and the starts 0, 1000 and 2001, and each ID repeats one byte:
// 0x10, 0x11, 0x12.
castore::Index SampleIndex(size_t chunks) {
  castore::Index idx;
  idx.Index.FeatureFlags = castore::TarFeatureFlags;
  idx.Index.ChunkSizeMin = 16 << 10;
  idx.Index.ChunkSizeAvg = 64 << 10;
  idx.Index.ChunkSizeMax = 256 << 10;
  uint64_t start = 0;
  for (size_t i = 0; i < chunks; ++i) {
    castore::IndexChunk c;
    c.ID.bytes.fill(static_cast<uint8_t>(0x10 + i));
    c.Start = start;
    c.Size = 1000 + i;
    start += c.Size;
    idx.Chunks.push_back(c);
  }
  return idx;
}

// Uses the index's own writer, so the bytes can serve both as a scripted reply and as the expected
// body of an upload.
std::string Encode(const castore::Index& idx) {
  VectorSink sink;
  EXPECT_TRUE(idx.WriteTo(sink).has_value());
  return std::string(sink.bytes().begin(), sink.bytes().end());
}

// One fake service for the index and chunk paths. Replies are taken in order from a script; the
// last one is repeated once the script runs out.
class StoreFake : public ::testing::Test {
 protected:
  struct Reply {
    int status;
    std::string body;
  };
  struct Recorded {
    std::string method;
    std::string path;
    std::string body;
    std::string auth;
  };

  // The same handler answers GET and PUT on any path, so a wrong method or path shows up in the
  // log rather than as a routing error. Routes are registered before the server starts.
  void SetUp() override {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::scoped_lock lock(mu_);
      requests_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization")});
      // With two replies, the third request finds next_ at 2 and min(2, 1) picks the second reply
      // again. A script needs at least one reply, since size() - 1 wraps round on an empty one.
      // The reference stays valid because the lock is held until the body is copied.
      const Reply& r = script_[std::min(next_, script_.size() - 1)];
      ++next_;
      res.status = r.status;
      res.set_content(r.body, "application/octet-stream");
    };
    server_.server().Get(".*", handler);
    server_.server().Put(".*", handler);
    server_.Start();
  }

  // Leaves requests_ alone, so a test that changes the script must count from the earlier total.
  void Script(std::vector<Reply> replies) {
    std::scoped_lock lock(mu_);
    script_ = std::move(replies);
    next_ = 0;
  }
  // Returns a copy, so the test can inspect it without holding the lock while the server may still
  // append.
  std::vector<Recorded> Requests() {
    std::scoped_lock lock(mu_);
    return requests_;
  }

  // Both addresses name the same server; the "/index" and "/chunk" paths keep the two kinds of
  // request apart.
  config::Config Config() const {
    config::Config c;
    c.indexAddress = server_.url();
    c.chunkAddress = server_.url();
    return c;
  }

  FakeServer server_;
  std::mutex mu_;  // guards the members below, shared with the server's threads
  // A test that sets no script gets an empty 200 for every request, which is enough for an upload
  // to succeed.
  std::vector<Reply> script_ = {{200, ""}};
  size_t next_ = 0;
  std::vector<Recorded> requests_;
};

TEST(StoreClientsTest, OptionsOfTheIndexAndChunkStores) {
  config::Config c;
  c.indexAddress = "http://127.0.0.1:1";
  c.chunkAddress = "http://127.0.0.1:2";
  auto indexes = NewIndexServer(Context(), c, "tok");
  ASSERT_TRUE(indexes.has_value());
  auto chunks = NewStoreServer(Context(), c, "x.y.z", "tok");
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(indexes->location().String(), "http://127.0.0.1:1/index");
  EXPECT_EQ(chunks->location().String(), "http://127.0.0.1:2/chunk/x.y.z");

  struct Case {
    const char* name;
    castore::StoreOptions opt;
    int want_retry;
  };
  // The two stores differ only in retries, 0 for the index and 3 for chunks; the remaining options
  // checked below stay at zero, empty or false.
  const Case cases[] = {{"index", indexes->options(), 0}, {"chunk", chunks->options(), 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.opt.HTTPAuth, "tok");
    EXPECT_EQ(k.opt.ErrorRetry, k.want_retry);
    EXPECT_EQ(k.opt.ErrorRetryBaseInterval.count(), 0);
    EXPECT_EQ(k.opt.Timeout.count(), 0);
    EXPECT_EQ(k.opt.N, 0);
    EXPECT_TRUE(k.opt.ClientCert.empty() && k.opt.ClientKey.empty() && k.opt.CACert.empty());
    EXPECT_FALSE(k.opt.TrustInsecure);
    EXPECT_FALSE(k.opt.SkipVerify);
    EXPECT_FALSE(k.opt.Uncompressed);
  }
}

TEST(StoreClientsTest, UnparsableAddressesAreRefused) {
  config::Config c;
  // The port "9z" is not a number, so creation itself fails. The message quotes the address with
  // the store's path already appended.
  c.indexAddress = "http://host:9z";
  c.chunkAddress = "http://host:9z";
  auto indexes = NewIndexServer(Context(), c, "");
  ASSERT_FALSE(indexes.has_value());
  EXPECT_EQ(indexes.error().message(),
            "Unable to parse index location http://host:9z/index : invalid port \":9z\" after "
            "host");
  auto chunks = NewStoreServer(Context(), c, "x.y.z", "");
  ASSERT_FALSE(chunks.has_value());
  EXPECT_EQ(chunks.error().message(),
            "Unable to parse store location http://host:9z/chunk/x.y.z : invalid port \":9z\" "
            "after host");
}

// An empty address still parses, so both clients are created and the error appears only when a
// store is opened. The gap after "scheme" in the message is the empty scheme.
TEST(StoreClientsTest, WithoutDiscoveredAddressesOpeningTheStoreFails) {
  config::Config c;  // discovery gave no addresses
  auto indexes = NewIndexServer(Context(), c, "");
  ASSERT_TRUE(indexes.has_value());
  auto idx = indexes->GetIndex("abc");
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().message(), "unsupported scheme , expected http or https");
  auto stored = indexes->StoreIndex("abc", SampleIndex(1));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "unsupported scheme , expected http or https");

  auto chunks = NewStoreServer(Context(), c, "x.y.z", "");
  ASSERT_TRUE(chunks.has_value());
  auto store = chunks->GetStore();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "unsupported scheme , expected http or https");
}

TEST_F(StoreFake, GetIndexFetchesTheVersionsIndexWithTheToken) {
  const castore::Index want = SampleIndex(3);
  Script({{200, Encode(want)}});
  auto indexes = NewIndexServer(Context(), Config(), "tok");
  ASSERT_TRUE(indexes.has_value());
  auto idx = indexes->GetIndex("abc");
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ(idx->Chunks, want.Chunks);
  EXPECT_EQ(idx->Index.ChunkSizeMax, want.Index.ChunkSizeMax);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/index/abc");
  EXPECT_EQ(requests[0].auth, "tok");
  // After the fetch the location ends in a slash, which it lacks on a newly created client.
  EXPECT_EQ(indexes->location().String(), server_.url() + "/index/");
}

TEST_F(StoreFake, GetIndexErrorsNameTheIndexAddressAndAreNotRetried) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // after "<index address>/: "
  };
  // For 404 and 500 the server's own body does not reach the message. With status 200, an empty
  // body is told apart from one that breaks off too early.
  const Case cases[] = {
      {"missing",
       {404, R"({"code":404,"msg":"index not found"})"},
       "object abc missing from store"},
      {"server failure", {500, "boom"}, "unexpected status code 500 from abc"},
      {"not an index", {200, ""}, "input is not an index file"},
      {"cut short", {200, "garbage"}, "reading index: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second reply is a good index, so a retry would succeed and the test would notice.
    Script({c.reply, {200, Encode(SampleIndex(1))}});
    // The log carries over from earlier cases, so each case compares with the count before its own
    // call.
    const size_t before = Requests().size();
    auto indexes = NewIndexServer(Context(), Config(), "");
    ASSERT_TRUE(indexes.has_value());
    auto idx = indexes->GetIndex("abc");
    ASSERT_FALSE(idx.has_value());
    EXPECT_EQ(idx.error().message(), server_.url() + "/index/: " + c.want);
    EXPECT_EQ(Requests().size(), before + 1);
  }
}

TEST_F(StoreFake, StoreIndexPutsTheIndexAndPassesErrorsOnUnchanged) {
  const castore::Index idx = SampleIndex(2);
  auto indexes = NewIndexServer(Context(), Config(), "tok");
  ASSERT_TRUE(indexes.has_value());
  // No script is set yet, so the fixture's default 200 accepts this upload.
  ASSERT_TRUE(indexes->StoreIndex("v1", idx).has_value());
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/index/v1");
  EXPECT_EQ(requests[0].auth, "tok");
  EXPECT_EQ(requests[0].body, Encode(idx));

  // The body of the 409 becomes the whole error message, without the address prefix that GetIndex
  // adds. The total of two requests shows that the refusal was not retried.
  Script({{409, "the index of committed version x.y.z:1@prod cannot change"}});
  auto stored = indexes->StoreIndex("v1", idx);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "the index of committed version x.y.z:1@prod cannot change");
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(StoreFake, ChunkStoreLivesBelowTheRepositoryNameAndRetriesThreeTimes) {
  auto chunks = NewStoreServer(Context(), Config(), "x.y-1.z_2", "tok");
  ASSERT_TRUE(chunks.has_value());
  auto store = chunks->GetStore();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->String(), server_.url() + "/chunk/x.y-1.z_2/");

  castore::Chunk chunk = castore::NewChunk(SharedBytes(Bytes{'a', 'b', 'c'}));
  const std::string hex = chunk.ID().String();
  // A chunk is filed under a directory named by the first four hex digits of its ID, with the full
  // ID as the file name.
  const std::string path = "/chunk/x.y-1.z_2/" + hex.substr(0, 4) + "/" + hex + ".cacnk";

  // Two refusals and then a success make three PUTs for a single StoreChunk call, which still
  // reports success.
  Script({{503, ""}, {503, ""}, {200, ""}});
  ASSERT_TRUE((*store)->StoreChunk(chunk).has_value());
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.auth, "tok");
  }

  // The only reply repeats, so each attempt fails. The total goes from 3 to 6, which shows that a
  // retry setting of 3 means three attempts in all, not three after the first.
  Script({{503, "busy"}});
  EXPECT_FALSE((*store)->StoreChunk(chunk).has_value());
  EXPECT_EQ(Requests().size(), 6u);
  ASSERT_TRUE((*store)->Close().has_value());
}

}  // namespace
}  // namespace qel::client
