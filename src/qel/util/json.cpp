/*
 * Turns text, numbers and ready-made values into compact JSON by appending straight to a
 * std::string, with no document tree in between. AppendJSONString walks its input one DecodeRune
 * step at a time, and both keys and text values go through it. JSONObject gathers its members in
 * one buffer and String adds the braces around them, while JSONArray joins values that are already
 * JSON.
 */
#include "qel/util/json.hpp"

#include <cstdint>
#include <string>

#include "qel/util/util.hpp"

namespace qel::util {
namespace {

// The shifts 12, 8, 4 and 0 take the hex digits from the highest down, so 0x2028 gives 2, 0, 2, 8.
// Bits above the low 16 would be dropped, but NeedsUnicodeEscape selects nothing above 0x2029.
void AppendUnicodeEscape(std::string& out, uint32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(code >> shift) & 0xFu];
  }
}

// The two-character escape of the ASCII character `c`, or nullptr when it has none.
const char* ShortEscape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

bool NeedsUnicodeEscape(uint32_t code) {
  return code < 0x20 || code == '<' || code == '>' || code == '&' || code == 0x2028 ||
         code == 0x2029;
}

}  // namespace

// `s` must not view into `out`: growing `out` can move its buffer and leave the view dangling.
void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    if (r.len == 0) {
      // One replacement per bad byte: the next byte may start a valid sequence again.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // The short form is tried first, so a line feed becomes \n although NeedsUnicodeEscape also
    // accepts it.
    const char* esc = r.len == 1 ? ShortEscape(s[i]) : nullptr;
    if (esc != nullptr) {
      out += esc;
    } else if (NeedsUnicodeEscape(r.code)) {
      AppendUnicodeEscape(out, r.code);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// Must run before the value is appended. A member leaves at least its quotes and colon behind, so
// a non-empty buffer means that a comma is due.
void JSONObject::Key(std::string_view key) {
  if (!members_.empty()) {
    members_ += ',';
  }
  AppendJSONString(members_, key);
  members_ += ':';
}

JSONObject& JSONObject::Text(std::string_view key, std::string_view value) {
  Key(key);
  AppendJSONString(members_, value);
  return *this;
}

JSONObject& JSONObject::Int(std::string_view key, int64_t value) {
  Key(key);
  members_ += std::to_string(value);
  return *this;
}

JSONObject& JSONObject::Uint(std::string_view key, uint64_t value) {
  Key(key);
  members_ += std::to_string(value);
  return *this;
}

JSONObject& JSONObject::Bool(std::string_view key, bool value) {
  Key(key);
  members_ += value ? "true" : "false";
  return *this;
}

JSONObject& JSONObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  members_ += json;
  return *this;
}

std::string JSONObject::String() const { return "{" + members_ + "}"; }

std::string JSONArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    out += elements[i];
  }
  out += ']';
  return out;
}

}  // namespace qel::util
