// Scrubs of the local store: what they find, take out of service and name, how they resume and
// keep their pace, and who may start one in a running server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/pack_object_store.hpp"
#include "server/server.hpp"
#include "server/service.hpp"
#include "test_server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

std::string ObjectName(const TestChunk& c) {
  return "chunks/x.y.z/" + c.hex.substr(0, 4) + "/" + c.hex + ".cacnk";
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l + "\n";
  }
  return out;
}

// Each step opens the data directory anew and lets it go at its end, so a push, a damage and a
// scrub can follow one another without two holders of the directory.
class ScrubTest : public qel::testing::TempDirTest {
 protected:
  std::filesystem::path Data() const { return dir_.path() / "data"; }

  // Version 1 holds chunks a and b, version 2 chunks b and c.
  void PushTwo() {
    TestServer server(Data());
    auto client = server.Client();
    one_ = Push(*client, "x.y.z", "1", "prod", "linux.amd64", {a_, b_});
    two_ = Push(*client, "x.y.z", "2", "prod", "linux.amd64", {b_, c_});
  }

  // A scrub of the stopped server's data directory; its report lines go to `lines`.
  ScrubSummary Scrub(std::vector<std::string>& lines, ScrubOptions options = {}) {
    ServerOptions server;
    server.data_dir = Data();
    options.report = [&](std::string_view line) { lines.emplace_back(line); };
    auto summary = ScrubStores(server, options);
    EXPECT_TRUE(summary.has_value()) << summary.error().message();
    // A failed scrub is recorded and gives an empty summary, so the caller's checks go on and fail
    // without reading a missing value.
    return summary.value_or(ScrubSummary{});
  }

  const TestChunk a_ = MakeChunk(PlainBytes(1, 6000));
  const TestChunk b_ = MakeChunk(PlainBytes(2, 6000));
  const TestChunk c_ = MakeChunk(PlainBytes(3, 6000));
  std::string one_;
  std::string two_;
};

TEST_F(ScrubTest, FindsDamageTakesItOutOfServiceAndNamesTheVersionsItBreaks) {
  const std::string v1 = "version x.y.z:1@prod (linux.amd64) cannot be cloned until ";
  const std::string v2 = "version x.y.z:2@prod (linux.amd64) cannot be cloned until ";
  struct Case {
    const char* name;
    std::function<void()> damage;
    // Also the number of lines in `first` that report damage; the rest of them name broken
    // versions.
    uint64_t damaged;
    // Lines expected from the first scrub, and from the one after it; "{one}" stands for the
    // identifier of version 1.
    std::vector<std::string> first;
    std::vector<std::string> second;
  };
  // Chunk b belongs to both versions and breaks two, a belongs to version 1 and breaks one. The
  // second scrub has no damage line, since the object is already out of service, and a damaged
  // index is then reported as missing.
  const Case cases[] = {
      {"nothing damaged", [] {}, 0, {}, {}},
      {"a chunk of both versions whose bytes changed",
       [this] { DamageInPack(Data(), b_.body); },
       1,
       {"damaged, taken out of service: " + ObjectName(b_) +
            ": its bytes do not match the checksum kept with them",
        v1 + "a push repairs it: 1 of its 2 chunks are missing, the first is " + b_.hex,
        v2 + "a push repairs it: 1 of its 2 chunks are missing, the first is " + b_.hex},
       {v1 + "a push repairs it: 1 of its 2 chunks are missing, the first is " + b_.hex,
        v2 + "a push repairs it: 1 of its 2 chunks are missing, the first is " + b_.hex}},
      {"a chunk stored under another's name, its checksum whole",
       [this] {
         // Publishing c's bytes under a's name gives them a checksum that matches, so only
         // comparing the hash with the name finds this. The store is closed when the lambda
         // returns, before the scrub opens it.
         auto store = PackObjectStore::Open(Data() / "objects");
         ASSERT_TRUE(store.has_value());
         const std::string& body = c_.body;
         ASSERT_TRUE(
             (*store)
                 ->Publish(ObjectName(a_),
                           ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()))
                 .has_value());
       },
       1,
       {"damaged, taken out of service: " + ObjectName(a_) + ": chunk id " + a_.hex +
            " does not match its hash " + c_.hex,
        v1 + "a push repairs it: 1 of its 2 chunks are missing, the first is " + a_.hex},
       {v1 + "a push repairs it: 1 of its 2 chunks are missing, the first is " + a_.hex}},
      {"the index of a committed version",
       [this] {
         // The index rebuilt from the same chunks in the same order as version 1 has the same
         // bytes, by which its stored copy is found.
         DamageInPack(Data(), MakeIndex({a_, b_}));
       },
       1,
       {"damaged, taken out of service: index/{one}"
        ": its bytes do not match the checksum kept with them",
        v1 + "its index is uploaded again (it was damaged)"},
       {v1 + "its index is uploaded again (it is missing)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so damage and resume state of the one before
    // cannot change the counts.
    std::filesystem::remove_all(Data());
    PushTwo();
    c.damage();
    std::vector<std::string> lines;
    ScrubSummary first = Scrub(lines);
    EXPECT_TRUE(first.finished);
    EXPECT_EQ(first.objects, 5u) << "three chunks and two indexes";
    EXPECT_EQ(first.damaged, c.damaged);
    // For the chunk shared by both versions this is 3 lines less 1 damaged, so 2 broken versions.
    EXPECT_EQ(first.broken_versions, c.first.size() - c.damaged);
    // A copy of each line, as {one} is filled in here: the identifier is known only after PushTwo,
    // and the table was built before it.
    for (std::string want : c.first) {
      if (size_t at = want.find("{one}"); at != std::string::npos) {
        want.replace(at, 5, one_);
      }
      EXPECT_TRUE(HasLine(lines, want)) << want << "\nin\n" << Lines(lines);
    }
    // What was taken out stays out, and the versions stay named until a push repairs them.
    lines.clear();
    ScrubSummary second = Scrub(lines);
    EXPECT_EQ(second.damaged, 0u);
    EXPECT_EQ(second.objects, 5 - c.damaged);
    EXPECT_EQ(second.broken_versions, c.second.size());
    for (const std::string& want : c.second) {
      EXPECT_TRUE(HasLine(lines, want)) << want << "\nin\n" << Lines(lines);
    }
    EXPECT_EQ(lines.back(),
              fmt::format("checked {} objects ({} bytes): 0 damaged, {} committed versions "
                          "cannot be cloned",
                          second.objects, second.bytes, c.second.size()));
    // A push of the damaged chunk repairs the versions.
    {
      TestServer server(Data());
      auto client = server.Client();
      Push(*client, "x.y.z", "3", "prod", "linux.amd64", {a_, b_, c_});
    }
    // Pushing version 3 brings the chunks back but not the index of version 1, so the index case
    // is left out. It is recognised by the word index in its name, which matters when a case is
    // renamed.
    if (c.damaged > 0 && std::string(c.name).find("index") == std::string::npos) {
      lines.clear();
      EXPECT_EQ(Scrub(lines).broken_versions, 0u) << Lines(lines);
    }
  }
}

TEST_F(ScrubTest, AStoppedScrubResumesWhereItStopped) {
  PushTwo();
  int asked = 0;
  ScrubOptions stopping_early;
  // Answers false twice and true the third time, so two of the five objects are checked and three
  // are left for the next scrub.
  stopping_early.stopping = [&] { return ++asked > 2; };
  std::vector<std::string> lines;
  ScrubSummary first = Scrub(lines, stopping_early);
  EXPECT_FALSE(first.finished);
  EXPECT_EQ(first.objects, 2u);
  lines.clear();
  // Nothing but the data directory links this call to the first, so the place to resume from has
  // to be kept there.
  ScrubSummary rest = Scrub(lines);
  EXPECT_TRUE(rest.finished);
  EXPECT_TRUE(rest.resumed);
  EXPECT_EQ(rest.objects, 3u);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("resuming after chunks/x.y.z/")) << lines.front();
  // Once finished, the next one starts from the beginning.
  lines.clear();
  ScrubSummary whole = Scrub(lines);
  EXPECT_FALSE(whole.resumed);
  EXPECT_EQ(whole.objects, 5u);
}

TEST_F(ScrubTest, AScrubKeepsItsPace) {
  PushTwo();
  ScrubOptions slow;
  slow.bytes_per_second = 500;
  double longest = 0;
  // Time does not pass for a wait that only notes the seconds, so each later request covers all
  // that is still owed and the longest one comes close to the whole. With 20000 bytes at 500 a
  // second, 40 seconds are due and the longest must lie above 39 and not over 40.
  slow.wait = [&](double seconds) { longest = std::max(longest, seconds); };
  std::vector<std::string> lines;
  ScrubSummary summary = Scrub(lines, slow);
  ASSERT_GT(summary.bytes, 2000u);
  // The waits asked for add up to the time the bytes take at that pace, the scrub's own time
  // aside (it waits without sleeping here).
  const double due = static_cast<double>(summary.bytes) / 500;
  EXPECT_GT(longest, due - 1.0);
  EXPECT_LE(longest, due);
}

TEST(ScrubRequestTest, OnlyARequestStraightFromThisMachineStartsOne) {
  qel::testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<TokenGrant> tokens;
    httplib::Headers headers;
    int status;
    std::string body;
  };
  // The connection itself comes from loopback in each case, so the forwarding header alone brings
  // this refusal.
  const std::string refused =
      R"({"code":403,"msg":"scrub requests are accepted only from this machine, not through a proxy","data":null})";
  // No token configured means none is asked for. With tokens, a missing one gives 401 and one
  // without the right to write gives 403, so starting a scrub counts as a write.
  const Case cases[] = {
      {"from loopback",
       {},
       {},
       202,
       R"({"code":0,"msg":"ok","data":{"running":true,"started":true}})"},
      {"passed on by a proxy", {}, {{"X-Forwarded-For", "192.0.2.7"}}, 403, refused},
      {"passed on by a standard proxy", {}, {{"Forwarded", "for=192.0.2.7"}}, 403, refused},
      {"without the token the server asks for",
       {{"secret", true, true}},
       {},
       401,
       R"({"code":401,"msg":"access token required","data":null})"},
      {"with a token that may only read",
       {{"reader", true, false}},
       {{"Authorization", "reader"}},
       403,
       R"({"code":403,"msg":"this access token may not write","data":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    config.tokens = c.tokens;
    TestServer server(dir.path() / c.name, config);
    auto client = server.Client();
    auto res = client->Post("/admin/scrub", c.headers, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
}

}  // namespace
}  // namespace qel::server::testing
