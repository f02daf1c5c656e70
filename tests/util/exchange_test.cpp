/*
 * Checks the HTTP client functions HttpGet, HttpPut and HttpPut2 against a local fake server,
 * along with the header-name spelling they use. One test maps reply status and body to a result or
 * an error message, one records the request as the server received it, and one lets the timeout
 * expire. Handlers run outside the test's own flow, so what they record is passed back through a
 * mutex-guarded struct.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "fake_server.hpp"

#include "qel/app/build_values.hpp"
#include "qel/util/http.hpp"

namespace qel::util {
namespace {

using testing::FakeServer;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Letters after a dash or at the start become upper case and the others lower case, as CONTENT-md5
// becomes Content-Md5. A name with a space is no valid header name and comes back unchanged.
TEST(CanonicalHeaderKeyTest, UpperCasesWordStartsOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"authorization", "Authorization"},
      {"qel-client-git-hash", "Qel-Client-Git-Hash"},
      {"CONTENT-md5", "Content-Md5"},
      {"x--y", "X--Y"},
      {"-lead", "-Lead"},
      {"a1-b2", "A1-B2"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

// Success depends on the status alone: 200 passes even with code 1 or a body that is not JSON,
// while 201 fails. For a failure the message is `msg` when the body reads as an envelope, the raw
// body when it does not, and a fixed sentence with the status when it is empty. An envelope with
// `msg` absent or null gives an empty message.
TEST(ExchangeTest, OnlyStatus200IsSuccessAndOtherRepliesBecomeErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    bool ok;
    std::string want_error;  // when !ok
  };
  const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  const Case cases[] = {
      {"200 with code 1", 200, R"({"code": 1, "msg": "x"})", "application/json", true, ""},
      {"200 not JSON", 200, "plain", "text/plain", true, ""},
      {"200 empty", 200, "", "", true, ""},
      {"201 envelope", 201, R"({"code": 0, "msg": "created"})", "application/json", false,
       "created"},
      {"204 empty", 204, "", "", false, "occur error http code 204 but no body"},
      {"404 empty", 404, "", "", false, "occur error http code 404 but no body"},
      {"500 html", 500, html, "text/html", false, html},
      {"400 code only", 400, R"({"code": 7})", "application/json", false, ""},
      {"400 msg null", 400, R"({"code": 7, "msg": null})", "application/json", false, ""},
      {"400 null document", 400, "null", "application/json", false, ""},
      {"400 key case differs", 400, R"({"Code": 3, "MSG": "shouting"})", "application/json", false,
       "shouting"},
      {"400 later duplicate wins", 400, R"({"msg": "first", "msg": "second"})", "application/json",
       false, "second"},
      {"400 code as text", 400, R"({"code": "7", "msg": "m"})", "application/json", false,
       R"({"code": "7", "msg": "m"})"},
      {"400 code fraction", 400, R"({"code": 1.5, "msg": "m"})", "application/json", false,
       R"({"code": 1.5, "msg": "m"})"},
      {"400 msg number", 400, R"({"code": 1, "msg": 2})", "application/json", false,
       R"({"code": 1, "msg": 2})"},
      {"400 array", 400, "[1, 2]", "application/json", false, "[1, 2]"},
      {"400 trailing junk", 400, R"({"msg": "a"} x)", "application/json", false,
       R"({"msg": "a"} x)"},
      {"503 extra members", 503, R"({"code": 9, "msg": "busy", "data": {"a": 1}})",
       "application/json", false, "busy"},
  };
  // /r/<i> answers with case i.
  FakeServer fake;
  auto reply = [&](const httplib::Request& req, httplib::Response& res) {
    // The number in the path is the index into `cases`, so one handler serves the whole table and
    // /r/3 answers with the 201 row.
    const Case& c = cases[std::stoul(req.matches[1])];
    res.status = c.status;
    // Without set_content the reply has neither body nor content type, which the empty rows need.
    if (!c.body.empty()) {
      res.set_content(c.body, c.type);
    }
  };
  fake.server().Get(R"(/r/(\d+))", reply);
  fake.server().Put(R"(/r/(\d+))", reply);
  fake.Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string url = fake.url() + "/r/" + std::to_string(i);
    auto got = HttpGet(Context(), url, {}, 5000);
    // HttpPut2 hands back the reply body, as HttpGet does, so both are compared with the row; for
    // HttpPut only success or the error is checked.
    auto put2 = HttpPut2(Context(), url, {}, std::string_view("{}"), 5000);
    auto put = HttpPut(Context(), url, {}, std::string_view("{}"), 5000);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(put2) << put2.error().message();
      EXPECT_TRUE(put) << put.error().message();
      EXPECT_EQ(AsString(*got), c.body);
      EXPECT_EQ(AsString(*put2), c.body);
    } else {
      ASSERT_FALSE(got);
      ASSERT_FALSE(put2);
      ASSERT_FALSE(put);
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(put2.error().message(), c.want_error);
      EXPECT_EQ(put.error().message(), c.want_error);
    }
  }
}

// Holds the last request a handler saw. httplib::Headers looks names up without regard to case, so
// it cannot show how a name was spelled; the multiset keeps the exact spelling and reveals a
// header sent twice.
struct SeenRequest {
  std::mutex mu;
  std::string method;
  std::multiset<std::string> names;  // exactly as received
  httplib::Headers headers;
  std::string body;
};

TEST(ExchangeTest, SendsCallerHeadersCanonicalAndBothIdentificationHeaders) {
  SeenRequest seen;
  FakeServer fake;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(seen.mu);
    seen.method = req.method;
    seen.headers = req.headers;
    // The struct is reused for each call, and names left from the previous one would raise the
    // counts above 1.
    seen.names.clear();
    for (const auto& [name, value] : req.headers) {
      seen.names.insert(name);
    }
    seen.body = req.body;
    res.set_content("{}", "application/json");
  };
  fake.server().Get("/h", record);
  fake.server().Put("/h", record);
  fake.Start();

  // Two names are in lower case to show that they are rewritten. The forged version must lose to
  // the client's own value, and its count of 1 below shows it was replaced, not sent beside it.
  const HttpHeader header = {
      {"Authorization", "s3cr3t-token"}, {"x-request-id", "42"}, {"qel-client-version", "forged"}};
  const std::string body = R"({"name":"a.b.c","version":"1.0"})";
  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* method;
    std::string body;
  };
  const Case cases[] = {
      {"HttpGet", [&] { return HttpGet(Context(), fake.url() + "/h", header, 5000).has_value(); },
       "GET", ""},
      {"HttpPut",
       [&] { return HttpPut(Context(), fake.url() + "/h", header, body, 5000).has_value(); }, "PUT",
       body},
      {"HttpPut2",
       [&] { return HttpPut2(Context(), fake.url() + "/h", header, body, 5000).has_value(); },
       "PUT", body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call must finish before the lock is taken: the handler locks the same mutex, so holding
    // it here would stall the reply until the timeout.
    ASSERT_TRUE(c.call());
    std::scoped_lock lock(seen.mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.names.count("Authorization"), 1u);
    EXPECT_EQ(seen.names.count("X-Request-Id"), 1u);
    EXPECT_EQ(seen.names.count("Qel-Client-Version"), 1u);
    EXPECT_EQ(seen.names.count("Qel-Client-Git-Hash"), 1u);
    // No content type is sent, not even for a PUT with a JSON body.
    EXPECT_EQ(seen.names.count("Content-Type"), 0u);
    EXPECT_EQ(seen.headers.find("Authorization")->second, "s3cr3t-token");
    EXPECT_EQ(seen.headers.find("X-Request-Id")->second, "42");
    // A literal, so this line has to change together with the version the client reports.
    EXPECT_EQ(seen.headers.find("Qel-Client-Version")->second, "v0.2.9");
    EXPECT_THAT(seen.headers.find("Qel-Client-Git-Hash")->second, MatchesRegex("[0-9a-f]{40}"));
    EXPECT_EQ(seen.headers.find("Qel-Client-Git-Hash")->second, app::GitHash);
    // Picks the two PUT rows; their body is 32 bytes long, so the header must read 32.
    if (*c.method == 'P') {
      EXPECT_EQ(seen.headers.find("Content-Length")->second, std::to_string(body.size()));
    }
  }
}

// Uses a timeout of 200 where the other tests allow 5000, to keep the wait short. Only the start
// of the message is compared, which leaves its remaining text open.
TEST(ExchangeTest, AServerThatNeverAnswersFailsAfterTheTimeout) {
  testing::SilentListener silent;
  auto got = HttpGet(Context(), silent.url() + "/services", {}, 200);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("Operation timed out after "));
  auto put = HttpPut(Context(), silent.url() + "/x", {}, std::string_view("{}"), 200);
  ASSERT_FALSE(put);
  EXPECT_THAT(put.error().message(), StartsWith("Operation timed out after "));
}

}  // namespace
}  // namespace qel::util
