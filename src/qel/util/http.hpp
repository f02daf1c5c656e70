#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"

// The JSON-over-HTTP exchange with the configured server's discovery endpoint and the metadata
// service. Every request carries the caller's headers and the client's two identification
// headers, is bounded by a timeout in milliseconds covering the whole exchange, is never retried
// and is abandoned as soon as the caller's context is cancelled: it then fails with Interrupted.
//
// A reply body is at most kMaxReplySize bytes; a longer one fails at once, without being read,
// with "<url>: reply of <size> bytes exceeds the limit of 16777216 bytes" (or "reply of more than
// 16777216 bytes ..." when its size was not announced), the URL's password masked.
//
// A reply counts as a success only when its status is exactly 200. Any other status, 201 and
// 204 included, becomes an error whose text is:
//   - "occur error http code <status> but no body" when the body is empty;
//   - the body itself, unchanged, when it is not a JSON object with an integer `code` and a
//     string `msg`;
//   - otherwise its `msg`, even when that is empty or absent.
// A transport failure (name resolution, connection, TLS, timeout, reading the body) is returned
// with the HTTP client's message, unchanged.
//
// All functions are safe to call from several threads at once; connections are reused between
// calls.
namespace qel::util {

// The largest reply body of the discovery endpoint and the metadata service: far beyond the
// longest listing a service gives.
inline constexpr uint64_t kMaxReplySize = uint64_t{16} << 20;

// Header name -> one value. Names are sent in canonical form (see CanonicalHeaderKey); when two
// names have the same canonical form, the later one in the map's order wins.
using HttpHeader = std::map<std::string, std::string>;

// "content-type" -> "Content-Type": the first letter and every letter after "-" in upper case,
// all other letters in lower case. Names holding a character that cannot appear in a header
// name are returned unchanged (the request then fails on them).
std::string CanonicalHeaderKey(std::string_view name);

// GET `url`. Returns the reply body of a 200 reply.
Result<Bytes> HttpGet(const Context& ctx, const std::string& url, const HttpHeader& header,
                      int64_t timeout);

// PUT `body` (sent with its length, no Content-Type) to `url`. Succeeds on a 200 reply, whose
// body is ignored.
Result<void> HttpPut(const Context& ctx, const std::string& url, const HttpHeader& header,
                     ByteSpan body, int64_t timeout);

// PUT `body` to `url`. Returns the reply body of a 200 reply.
Result<Bytes> HttpPut2(const Context& ctx, const std::string& url, const HttpHeader& header,
                       ByteSpan body, int64_t timeout);

// Convenience forms for bodies held as text (a serialised JSON document in every use).
Result<void> HttpPut(const Context& ctx, const std::string& url, const HttpHeader& header,
                     std::string_view body, int64_t timeout);
Result<Bytes> HttpPut2(const Context& ctx, const std::string& url, const HttpHeader& header,
                       std::string_view body, int64_t timeout);

}  // namespace qel::util
