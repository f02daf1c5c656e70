#include "qel/util/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::util {
namespace {

using namespace std::string_literals;

TEST(JSONStringTest, EscapesAsEveryJSONTextOfTheProgram) {
  struct Case {
    const char* name;
    // The row that begins with byte 00 needs its s suffix: a plain literal converted to
    // std::string would end at the NUL and leave an empty input.
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"printable ASCII and slash are kept", "a Z 0 ~ / ' ` {}", R"("a Z 0 ~ / ' ` {}")"},
      {"quote and backslash", R"(say "a\b")", R"("say \"a\\b\"")"},
      {"controls with a short escape", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls as lower-case \\u escapes", "\x00\x01\x0b\x1b\x1f"s,
       R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"DEL is kept", "\x7f", "\"\x7f\""},
      {"characters unsafe in HTML", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"neighbours of the separators are kept", "\xe2\x80\xa7\xe2\x80\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"two, three and four byte characters are kept", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"highest code point is kept", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"bytes that never occur in UTF-8", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three byte form", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated at the end", "x\xe2\x80", R"("x\ufffd\ufffd")"},
      {"truncated before an ASCII character that is still escaped", "\xe2\x80<",
       R"("\ufffd\ufffd\u003c")"},
      {"bad lead byte before a valid character", "\xc3\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
      {"bad byte before a separator", "\xff\xe2\x80\xa8", R"("\ufffd\u2028")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONString(c.input), c.want);
  }
}

TEST(JSONStringTest, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "{";
  AppendJSONString(out, "k");
  out += ':';
  AppendJSONString(out, "<v>");
  EXPECT_EQ(out, R"({"k":"\u003cv\u003e")");
}

// Every Unicode scalar value, written one after the other, must come back unchanged through a
// standard JSON reader: no character is dropped, mangled or left unescaped where JSON forbids it.
TEST(JSONStringTest, EveryCharacterSurvivesAStandardReader) {
  std::string all;
  for (uint32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) {
      continue;
    }
    if (code < 0x80) {
      all += static_cast<char>(code);
    } else if (code < 0x800) {
      all += static_cast<char>(0xC0 | (code >> 6));
      all += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
      all += static_cast<char>(0xE0 | (code >> 12));
      all += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      all += static_cast<char>(0xF0 | (code >> 18));
      all += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      all += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  const std::string text = JSONString(all);
  // With exceptions off, a syntax error gives a discarded value. It is not a string, so the ASSERT
  // ends the test before get is reached.
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(parsed.is_string());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of about 4.4 million
  // bytes.
  EXPECT_TRUE(parsed.get<std::string>() == all);
}

TEST(JSONObjectTest, BuildsDocumentsAStandardReaderReadsBack) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Raw adds no quotes or escapes, so its argument must already be JSON, as JSONString("s") is.
  // UINT64_MAX goes through Uint because it does not fit in int64_t.
  const Case cases[] = {
      {"empty object", JSONObject().String(), "{}"},
      {"members in the order added",
       JSONObject().Text("b", "x").Int("a", -5).Bool("c", false).String(),
       R"({"b":"x","a":-5,"c":false})"},
      {"texts escaped as everywhere else", JSONObject().Text("k<", "a\"\n<b>").String(),
       R"({"k\u003c":"a\"\n\u003cb\u003e"})"},
      {"integer extremes",
       JSONObject().Int("min", INT64_MIN).Uint("max", UINT64_MAX).Bool("t", true).String(),
       R"({"min":-9223372036854775808,"max":18446744073709551615,"t":true})"},
      {"nested values as given",
       JSONObject()
           .Raw("a", JSONArray({JSONObject().Int("n", 1).String(), JSONString("s")}))
           .Raw("e", JSONArray({}))
           .String(),
       R"({"a":[{"n":1},"s"],"e":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    const auto parsed = nlohmann::json::parse(c.got, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(parsed.is_object()) << c.got;
  }
}

}  // namespace
}  // namespace qel::util
