#pragma once

#include <string>
#include <string_view>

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

}  // namespace qel::util
