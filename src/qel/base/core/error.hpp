#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

// The kinds of failure that callers may want to tell apart. Every other failure is `Other`.
enum class ErrorKind {
  Other,
  NoSuchObject,   // a store read found no object; `location()` names it
  ChunkInvalid,   // a fetched chunk does not hash to its name; `id()` and `sum()`
  InvalidFormat,  // archive or index bytes that do not decode; `msg()` is the detail
  Interrupted,    // the operation's context was cancelled
  ReplyTooLarge,  // a reply body larger than what was asked for can be; retrying cannot help
  Reported,       // a command's outcome that it has printed itself; only the exit status is left
};

// A 32-byte digest as carried by `ChunkInvalid`; castore's ChunkID has the same layout.
using Digest32 = std::array<uint8_t, 32>;

// A failure: its kind, the full user-visible message and the kind's fields.
// Values are cheap to move; copying copies the message.
class Error {
 public:
  // An `Other` error with the given message, exactly as it will be shown.
  explicit Error(std::string message) : message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Only meaningful for the kind that carries the field; empty otherwise.
  const std::string& location() const { return detail_; }
  const std::string& msg() const { return detail_; }
  const Digest32& id() const { return id_; }
  const Digest32& sum() const { return sum_; }

  // Prefixes the message with "context: ". The kind and its fields stay as they were.
  Error Wrap(std::string_view context) &&;

  // Factories of the named kinds; each builds its message.
  // "object <location> missing from store"
  static Error NoSuchObject(std::string location);
  // "chunk id <id> does not match its hash <sum>" (64 hex digits each)
  static Error ChunkInvalid(const Digest32& id, const Digest32& sum);
  // "invalid archive format : <msg>"
  static Error InvalidFormat(std::string msg);
  // "interrupted"
  static Error Interrupted();
  // An empty message: the command already printed why it fails (verify's differences), so the
  // entry point prints nothing more and exits with status 1.
  static Error Reported();
  // "reply of <size> bytes exceeds the limit of <limit> bytes" for a size the server announced;
  // "reply of more than <limit> bytes exceeds the limit of <limit> bytes" for a body that ran
  // past the limit without announcing its size.
  static Error ReplyTooLarge(std::optional<uint64_t> size, uint64_t limit);

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string message_;
  std::string detail_;
  Digest32 id_{};
  Digest32 sum_{};
};

template <class T>
using Result = std::expected<T, Error>;

// Builds an `Other` error from a fmt format string.
template <class... Args>
std::unexpected<Error> Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// An `Other` error from a message, ready to return from a function returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The message of errno `err` as strerror gives it, first letter in lower case, e.g. "no such file
// or directory".
std::string ErrnoText(int err);

// Lower-case hexadecimal text of bytes.
std::string HexString(const uint8_t* data, size_t size);

}  // namespace qel

// Returns the error of a Result-valued expression from the enclosing function.
#define QEL_TRY(expr)                                             \
  do {                                                            \
    auto&& qel_try_result_ = (expr);                              \
    if (!qel_try_result_) {                                       \
      return std::unexpected(std::move(qel_try_result_).error()); \
    }                                                             \
  } while (false)

#define QEL_CONCAT_INNER_(a, b) a##b
#define QEL_CONCAT_(a, b) QEL_CONCAT_INNER_(a, b)

// QEL_TRY_ASSIGN(auto x, expr): declares x as the value of expr, or returns its error.
#define QEL_TRY_ASSIGN(lhs, expr) \
  QEL_TRY_ASSIGN_IMPL_(QEL_CONCAT_(qel_try_tmp_, __LINE__), lhs, expr)
#define QEL_TRY_ASSIGN_IMPL_(tmp, lhs, expr)        \
  auto tmp = (expr);                                \
  if (!tmp) {                                       \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  lhs = std::move(tmp).value()
