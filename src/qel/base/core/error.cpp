/*
 * Builds errors of the named kinds and the text that goes into them. Each factory first makes an
 * Other error from its finished message, then sets the kind and any fields that callers read back,
 * so message and fields agree. ErrnoText and HexString turn errno values and raw bytes into
 * wording for such messages.
 */
#include "qel/base/core/error.hpp"

#include <cstring>

namespace qel {

Error Error::Wrap(std::string_view context) && {
  // The newest context goes in front: wrapping "x" with "b" and then "a" gives "a: b: x".
  message_ = fmt::format("{}: {}", context, message_);
  return std::move(*this);
}

Error Error::NoSuchObject(std::string location) {
  Error e(fmt::format("object {} missing from store", location));
  e.kind_ = ErrorKind::NoSuchObject;
  // Moved only now, because the message above is formatted from the same string.
  e.detail_ = std::move(location);
  return e;
}

Error Error::ChunkInvalid(const Digest32& id, const Digest32& sum) {
  Error e(fmt::format("chunk id {} does not match its hash {}", HexString(id.data(), id.size()),
                      HexString(sum.data(), sum.size())));
  e.kind_ = ErrorKind::ChunkInvalid;
  e.id_ = id;
  e.sum_ = sum;
  return e;
}

Error Error::InvalidFormat(std::string msg) {
  Error e(fmt::format("invalid archive format : {}", msg));
  e.kind_ = ErrorKind::InvalidFormat;
  e.detail_ = std::move(msg);
  return e;
}

Error Error::Reported() {
  Error e("");
  e.kind_ = ErrorKind::Reported;
  return e;
}

Error Error::Interrupted() {
  Error e("interrupted");
  e.kind_ = ErrorKind::Interrupted;
  return e;
}

Error Error::ReplyTooLarge(std::optional<uint64_t> size, uint64_t limit) {
  Error e(size ? fmt::format("reply of {} bytes exceeds the limit of {} bytes", *size, limit)
               : fmt::format("reply of more than {} bytes exceeds the limit of {} bytes", limit,
                             limit));
  e.kind_ = ErrorKind::ReplyTooLarge;
  return e;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  std::string text(strerror_r(err, buf, sizeof buf));
  // Messages read "open x: no such file or directory": the cause continues the sentence.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string HexString(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // The high nibble comes first, so 0xaf becomes "af"; empty input gives an empty string.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace qel
