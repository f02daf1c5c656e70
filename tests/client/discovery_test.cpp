#include "qel/client/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/discovery_server.hpp"
#include "fake_server.hpp"

namespace qel::client {
namespace {

using config::Config;
using qel::testing::CaptureVerbose;
using qel::testing::DiscoveryServer;
using ::testing::StartsWith;

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryServer srv_;
};

TEST_F(DiscoveryTest, StoresTheAddressesOfAnyReplyThatDecodes) {
  struct Case {
    const char* name;
    std::string reply;
    std::string meta, index, chunk;
  };
  const Case cases[] = {
      {"code 1 accepted",
       R"({"code":1,"msg":"","data":{"meta_address":"http://m:1","index_address":"http://i:2",)"
       R"("chunk_address":"http://c:3"}})",
       "http://m:1", "http://i:2", "http://c:3"},
      {"no data", R"({"code":0,"msg":"ok"})", "", "", ""},
      {"null data", R"({"code":0,"data":null})", "", "", ""},
      {"empty object", "{}", "", "", ""},
      {"partial data and unknown members", R"({"data":{"meta_address":"m","extra":[1]},"x":1})",
       "m", "", ""},
      {"key case differs", R"({"Data":{"Meta_Address":"M","INDEX_ADDRESS":"I"}})", "M", "I", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.SetReply(200, c.reply);
    Config cfg;
    cfg.ServerAddress = srv_.url();
    cfg.metaAddress = "stale";
    auto done = getServiceAddress(Context(), cfg);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(cfg.metaAddress, c.meta);
    EXPECT_EQ(cfg.indexAddress, c.index);
    EXPECT_EQ(cfg.chunkAddress, c.chunk);
  }
}

TEST_F(DiscoveryTest, FailsWithOneMessageAndTellsTheReasonVerbosely) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::string verbose;  // the "[V] " line expected before the failure
  };
  const Case cases[] = {
      {"server error", 500, R"({"code":5,"msg":"database down"})",
       "[V] get service address fail: database down\n"},
      {"not JSON", 200, "<html>hi</html>", "[V] resolve get service response fail: "},
      {"data is a list", 200, R"({"data":["a"]})",
       "[V] resolve get service response fail: json: cannot unmarshal array into data\n"},
      {"address is a number", 200, R"({"data":{"chunk_address":5}})",
       "[V] resolve get service response fail: json: cannot unmarshal integer into "
       "data.chunk_address of type string\n"},
      {"code is a fraction", 200, R"({"code":1.5})",
       "[V] resolve get service response fail: json: cannot unmarshal number into code of type "
       "int\n"},
      {"document is a string", 200, R"("x")",
       "[V] resolve get service response fail: json: cannot unmarshal string into the reply "
       "envelope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.SetReply(c.status, c.reply);
    Config cfg;
    cfg.ServerAddress = srv_.url();
    Result<void> done;
    std::string out = CaptureVerbose([&] { done = getServiceAddress(Context(), cfg); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "get services from " + srv_.url() + "/services fail");
    EXPECT_THAT(out, StartsWith(c.verbose));
  }
}

TEST_F(DiscoveryTest, SendsTheTokenOnlyWhenThereIsOne) {
  Config cfg;
  cfg.ServerAddress = srv_.url();
  ASSERT_TRUE(getServiceAddress(Context(), cfg));
  EXPECT_EQ(srv_.auth(), std::nullopt);
  cfg.Token = "Bearer-less token";
  ASSERT_TRUE(getServiceAddress(Context(), cfg));
  EXPECT_EQ(srv_.auth(), "Bearer-less token");
}

TEST(DiscoveryTimeoutTest, AServerThatNeverAnswersFailsAfterTheFixedLimit) {
  qel::testing::SilentListener silent;
  Config cfg;
  cfg.ServerAddress = silent.url();
  cfg.Timeout = 1;  // the configured timeout plays no part in discovery
  std::string out;
  Result<void> done;
  out = CaptureVerbose([&] { done = getServiceAddress(Context(), cfg); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "get services from " + silent.url() + "/services fail");
  EXPECT_THAT(out, StartsWith("[V] get service address fail: Operation timed out after 20"));
}

}  // namespace
}  // namespace qel::client
