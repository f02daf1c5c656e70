#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The one way this program writes a text as a JSON string: the manifest file, the bodies of
// metadata requests and the configuration shown on the verbose log all go through it, so a given
// text always becomes the same bytes whichever of them writes it.
namespace qel::util {

// Appends `s` to `out` as a JSON string literal, quotes included:
// - '"' and '\' are escaped with a backslash, and so are the control characters backspace,
//   form feed, line feed, carriage return and tab (\b \f \n \r \t);
// - the other control characters (below U+0020), "<", ">", "&", U+2028 and U+2029 become \u
//   escapes with four lower-case hexadecimal digits (\u0001, \u003c, \u2028), so the text can be
//   embedded in HTML or JavaScript unchanged;
// - every byte that does not belong to a valid UTF-8 sequence becomes \ufffd, so the result is
//   always valid JSON;
// - every other character, DEL and non-ASCII ones included, is copied unchanged.
// Never fails; may be called from any thread.
void AppendJSONString(std::string& out, std::string_view s);

// `s` as a JSON string literal, exactly as AppendJSONString writes it.
std::string JSONString(std::string_view s);

// Builds one compact JSON object, members in the order they are added; texts are written by
// AppendJSONString. Keys are not checked for repetition: each caller adds each key once.
class JSONObject {
 public:
  JSONObject& Text(std::string_view key, std::string_view value);
  JSONObject& Int(std::string_view key, int64_t value);
  JSONObject& Uint(std::string_view key, uint64_t value);
  JSONObject& Bool(std::string_view key, bool value);
  // `json` must be one complete JSON value (an object or array built here, for example); it is
  // copied as it is.
  JSONObject& Raw(std::string_view key, std::string_view json);

  // The object: "{" members "}".
  std::string String() const;

 private:
  void Key(std::string_view key);

  std::string members_;
};

// A JSON array of the complete JSON values `elements`, in order: "[" a "," b "]".
std::string JSONArray(const std::vector<std::string>& elements);

}  // namespace qel::util
