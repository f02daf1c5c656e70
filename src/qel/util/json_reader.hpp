#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/core/error.hpp"

// The one JSON reader of this program: the discovery reply, the reply envelope of every service
// call, the metadata records and the local manifest are all read through it. It is lenient the
// way the services' own decoder is: a document is read as an object whose members are looked up
// by the keys the caller names; unknown members are ignored, a null or absent member leaves its
// destination as it was, and for a key given twice the later value wins. What really differs
// between the documents is a rule the caller states (JsonRules).
namespace qel::util {

// How a member's key is matched against the key a caller names.
enum class JsonKeys {
  kExactCase,  // "name" matches "name" only
  kAnyCase,    // ASCII letters compare without regard to case: "Name" and "NAME" match "name"
};

// What a value of the wrong JSON type does (a text where a number is wanted, a fraction or an
// out-of-range number where an integer is wanted, anything but an object or array where one is
// wanted, the document itself included).
enum class JsonMismatch {
  kFails,      // the read fails: "json: cannot unmarshal <found> into <where>[ of type <type>]"
  kIsSkipped,  // the destination is left as it was and reading goes on
};

// How a failure message names the value found and an expected object.
enum class JsonWording {
  kGoDecoder,  // any number "number", a fraction with its value ("number 2.5"); an object is
               // expected "of type object"
  kKinds,      // "integer" or "number"; an expected object is named by its place alone
};

struct JsonRules {
  JsonKeys keys = JsonKeys::kAnyCase;
  JsonMismatch mismatch = JsonMismatch::kFails;
  JsonWording wording = JsonWording::kGoDecoder;
};

// A parsed value; only the reader sees inside it.
struct JsonValue;

// One member a reader looks for: its key and where its value goes. The destinations are
// referenced, not copied: they must outlive the read.
class JsonMember {
 public:
  // A string; messages call the type "string".
  static JsonMember Text(std::string_view key, std::string& out);
  // A whole number in the signed 64-bit range; messages call the type "int64".
  static JsonMember Int64(std::string_view key, int64_t& out);
  // The same range, called "int" in messages.
  static JsonMember Int(std::string_view key, int64_t& out);
  // A whole number from 0 to 2^64-1; "uint64".
  static JsonMember Uint64(std::string_view key, uint64_t& out);
  // true or false; "bool".
  static JsonMember Bool(std::string_view key, bool& out);
  // An object read with `members`, by the same rules. Failures inside it name the member's
  // place as "<key>.<member>".
  static JsonMember Object(std::string_view key, std::vector<JsonMember> members);
  // An array of objects: `resize` is called with the number of elements, then element i is read
  // with the members `element(i)` returns (a null element reads nothing). Failures name the
  // element as "<key>[i]".
  static JsonMember Array(std::string_view key, std::function<void(size_t count)> resize,
                          std::function<std::vector<JsonMember>(size_t index)> element);

  // Reads the value found under this member's key; `where` names its place in messages.
  using Reader =
      std::function<Result<void>(const JsonValue& v, const std::string& where, const JsonRules&)>;

  const std::string& key() const { return key_; }
  const Reader& reader() const { return reader_; }

 private:
  JsonMember(std::string_view key, Reader reader) : key_(key), reader_(std::move(reader)) {}

  std::string key_;
  Reader reader_;
};

// An array of records of type T into `out`: it is resized to the array's length (each element a
// fresh T) and element i is read with `members(out[i])`.
template <class T>
JsonMember JsonArrayOf(std::string_view key, std::vector<T>& out,
                       std::vector<JsonMember> (*members)(T& record)) {
  return JsonMember::Array(
      key, [&out](size_t count) { out.assign(count, T{}); },
      [&out, members](size_t i) { return members(out[i]); });
}

// Parses `text` as one JSON document and reads it as an object with `members` under `rules`.
// The literal null reads nothing. `what` names the document in messages ("the reply"). Fails
// with the parser's message when `text` is not JSON, and as JsonMismatch says on a value of the
// wrong type; destinations read before a failure keep what they got. Never throws; may be
// called from any thread.
Result<void> ReadJson(std::string_view text, std::string_view what, const JsonRules& rules,
                      const std::vector<JsonMember>& members);

}  // namespace qel::util
