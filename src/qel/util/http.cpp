/*
 * Sends GET and PUT requests and reduces each reply to its body or an error. The public functions
 * pass through Exchange, which builds the request on one shared client, and then BodyOf200, which
 * accepts only status 200 and has FailureError word the rest. HttpPut drops the reply body and
 * HttpPut2 returns it; their text overloads forward to the byte ones.
 */
#include "qel/util/http.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "qel/app/build_values.hpp"
#include "qel/base/http/http.hpp"
#include "qel/util/json_reader.hpp"

namespace qel::util {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The process-wide transport of the exchange: one pool of connections for every call.
Result<std::shared_ptr<http::Client>> SharedClient() {
  // Initialized once, on the first call, even with several threads. A failure is kept as well:
  // later calls get the same error and do not try again.
  static const Result<std::shared_ptr<http::Client>> client = http::NewClient({});
  return client;
}

Result<http::Response> Exchange(const Context& ctx, const char* method, const std::string& url,
                                const HttpHeader& header, std::optional<ByteSpan> body,
                                int64_t timeout) {
  QEL_TRY_ASSIGN(auto client, SharedClient());
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.timeout_ms = timeout;
  req.max_body = kMaxReplySize;
  req.ctx = ctx;
  // A later entry replaces an earlier one of the same canonical name, in place.
  auto set = [&](std::string name, std::string value) {
    // The comparison is exact, so names must arrive in canonical form: "x-id" and "X-ID" both come
    // in as "X-Id", and the later value wins. The two client headers are set last and therefore
    // override the caller's entries of those names.
    for (auto& [n, v] : req.headers) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  };
  for (const auto& [name, value] : header) {
    set(CanonicalHeaderKey(name), value);
  }
  set("Qel-Client-Version", app::Version);
  set("Qel-Client-Git-Hash", app::GitHash);
  auto response = client->Do(req);
  if (!response && response.error().kind() == ErrorKind::ReplyTooLarge) {
    // Unlike the transport's other messages, this one must say which reply it was.
    return Fail(std::move(response).error().Wrap(http::Redacted(url)));
  }
  return response;
}

// The `msg` of a reply body that decodes as the envelope {code: integer, msg: string}; nothing
// when it does not. Keys match without regard to case, as the services' own JSON decoder treats
// them.
std::optional<std::string> EnvelopeMsg(const Bytes& body) {
  int64_t code = 0;
  std::string msg;
  auto read = ReadJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                       "the reply",
                       {.keys = JsonKeys::kAnyCase,
                        .mismatch = JsonMismatch::kFails,
                        .wording = JsonWording::kGoDecoder},
                       {JsonMember::Int("code", code), JsonMember::Text("msg", msg)});
  if (!read) {
    return std::nullopt;
  }
  return msg;
}

// Picks the most specific text available. A 502 without a body names the status, {"code": 7,
// "msg": "no such version"} gives "no such version", and a body that is not such an envelope
// becomes the message as it stands, without the status.
Error FailureError(int status, const Bytes& body) {
  if (body.empty()) {
    return Error(fmt::format("occur error http code {} but no body", status));
  }
  if (auto msg = EnvelopeMsg(body)) {
    return Error(std::move(*msg));
  }
  return Error(std::string(body.begin(), body.end()));
}

Result<Bytes> BodyOf200(Result<http::Response> response) {
  if (!response) {
    return Fail(std::move(response).error());
  }
  // Other 2xx replies are failures too: a 204 with an empty body ends as "occur error http code
  // 204 but no body".
  if (response->status != 200) {
    return Fail(FailureError(response->status, response->body));
  }
  return std::move(response->body);
}

// A view without a copy, so the text must outlive the span.
ByteSpan TextBytes(std::string_view text) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // The whole name is checked before a letter changes, so one with a character outside the token
  // set, such as a space, comes back untouched. Otherwise "content-TYPE" becomes "Content-Type":
  // upper case at the start and after each "-", lower case elsewhere.
  for (char c : out) {
    if (!http::IsTokenChar(static_cast<unsigned char>(c))) {
      return out;
    }
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

Result<Bytes> HttpGet(const Context& ctx, const std::string& url, const HttpHeader& header,
                      int64_t timeout) {
  // GET passes no body at all, whereas a PUT with empty text still passes a body of length 0.
  return BodyOf200(Exchange(ctx, "GET", url, header, std::nullopt, timeout));
}

Result<void> HttpPut(const Context& ctx, const std::string& url, const HttpHeader& header,
                     ByteSpan body, int64_t timeout) {
  // The reply body is discarded, but its status still decides between success and error.
  QEL_TRY(BodyOf200(Exchange(ctx, "PUT", url, header, body, timeout)));
  return {};
}

Result<Bytes> HttpPut2(const Context& ctx, const std::string& url, const HttpHeader& header,
                       ByteSpan body, int64_t timeout) {
  return BodyOf200(Exchange(ctx, "PUT", url, header, body, timeout));
}

Result<void> HttpPut(const Context& ctx, const std::string& url, const HttpHeader& header,
                     std::string_view body, int64_t timeout) {
  return HttpPut(ctx, url, header, TextBytes(body), timeout);
}

Result<Bytes> HttpPut2(const Context& ctx, const std::string& url, const HttpHeader& header,
                       std::string_view body, int64_t timeout) {
  return HttpPut2(ctx, url, header, TextBytes(body), timeout);
}

}  // namespace qel::util
