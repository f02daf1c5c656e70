/*
 * Checks ReadJson, which fills caller-owned variables from a JSON text according to a list of
 * named members. The same members are read under three rule sets that differ in key matching, in
 * what a wrong type does and in how errors are worded. Read binds one variable of each kind, and
 * the tables compare either the resulting values or the exact error message.
 */
#include "qel/util/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::util {
namespace {

// Differs from kRecords only in wording: the same mistake fails under both, with different text.
constexpr JsonRules kServices{
    .keys = JsonKeys::kAnyCase, .mismatch = JsonMismatch::kFails, .wording = JsonWording::kKinds};
constexpr JsonRules kRecords{.keys = JsonKeys::kAnyCase,
                             .mismatch = JsonMismatch::kFails,
                             .wording = JsonWording::kGoDecoder};
// The lenient set: a value of the wrong type leaves its variable as it was and the read still
// succeeds, but keys must match exactly.
constexpr JsonRules kOwnFile{.keys = JsonKeys::kExactCase,
                             .mismatch = JsonMismatch::kIsSkipped,
                             .wording = JsonWording::kGoDecoder};

struct Item {
  std::string t;
};

// The member refers to item.t itself, so reading writes straight into that list element.
std::vector<JsonMember> ItemMembers(Item& item) { return {JsonMember::Text("t", item.t)}; }

// Every kind of destination, each starting from a value a read must visibly change.
struct Read {
  // The starting values differ from empty and zero, so a member that was skipped can be told from
  // one that was read as "" or 0.
  std::string t = "keep";
  int64_t i = 7;
  uint64_t u = 7;
  bool b = false;
  std::string nested = "keep";
  std::vector<Item> list;

  Result<void> From(std::string_view text, const JsonRules& rules) {
    // "the document" is the name errors use for the top-level value, which has no key of its own.
    return ReadJson(
        text, "the document", rules,
        {JsonMember::Text("t", t), JsonMember::Int64("i", i), JsonMember::Uint64("u", u),
         JsonMember::Bool("b", b), JsonMember::Object("o", {JsonMember::Text("t", nested)}),
         JsonArrayOf("list", list, ItemMembers)});
  }
  std::string ListText() const {
    std::string out;
    for (const Item& item : list) {
      // Brackets make an empty record visible: a null element followed by z gives "[][z]", where
      // plain joining would give "z".
      out += "[" + item.t + "]";
    }
    return out;
  }
};

// Each row must succeed. A field a row leaves out keeps the default below, which repeats the
// starting value in Read and so means "unchanged"; the two sets of defaults must stay equal.
TEST(ReadJsonTest, ReadsLenientlyUnderTheCallersRules) {
  struct Case {
    const char* name;
    JsonRules rules;
    std::string text;
    std::string t = "keep";
    int64_t i = 7;
    uint64_t u = 7;
    bool b = false;
    std::string nested = "keep";
    std::string list{};
  };
  // The numbers sit on the limits: 18446744073709551615 is the largest uint64 and is read, while
  // 9223372036854775808 is one more than int64 holds and is skipped, leaving i at 7.
  const Case cases[] = {
      {.name = "every kind",
       .rules = kRecords,
       .text = R"({"t":"x","i":-3,"u":18446744073709551615,"b":true,"o":{"t":"y"},)"
               R"("list":[{"t":"a"},{"t":"b"}]})",
       .t = "x",
       .i = -3,
       .u = UINT64_MAX,
       .b = true,
       .nested = "y",
       .list = "[a][b]"},
      {.name = "any case matches and the later key wins",
       .rules = kServices,
       .text = R"({"T":"a","t":"b","I":1})",
       .t = "b",
       .i = 1},
      {.name = "exact case ignores other spellings",
       .rules = kOwnFile,
       .text = R"({"T":"a","I":1,"i":2})",
       .i = 2},
      {.name = "null and unknown members change nothing",
       .rules = kRecords,
       .text = R"({"t":null,"o":null,"list":null,"x":[1,{"y":2}]})"},
      {.name = "null document", .rules = kRecords, .text = "null"},
      {.name = "null element is an empty record",
       .rules = kRecords,
       .text = R"({"list":[null,{"t":"z"}]})",
       .list = "[][z]"},
      {.name = "values of the wrong type are skipped",
       .rules = kOwnFile,
       .text = R"({"t":1,"i":"x","u":-1,"b":true,"o":[1],"list":{}})",
       .b = true},
      {.name = "out of range and fractions are skipped",
       .rules = kOwnFile,
       .text = R"({"i":9223372036854775808,"u":2.5})"},
      {.name = "a document that is no object reads nothing", .rules = kOwnFile, .text = R"("x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Read for each row, since values from an earlier row would hide a member that was not
    // written.
    Read got;
    auto read = got.From(c.text, c.rules);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(got.t, c.t);
    EXPECT_EQ(got.i, c.i);
    EXPECT_EQ(got.u, c.u);
    EXPECT_EQ(got.b, c.b);
    EXPECT_EQ(got.nested, c.nested);
    EXPECT_EQ(got.ListText(), c.list);
  }
}

// Messages are compared in full, so a change of wording breaks this test. The place is a path from
// the top, with array positions counted from 0: the second element's t is list[1].t.
TEST(ReadJsonTest, AValueOfTheWrongTypeFailsWithItsPlaceInTheCallersWording) {
  struct Case {
    const char* name;
    JsonRules rules;
    std::string text;
    std::string want;
  };
  // Rows in pairs show the two wordings. For 2.5 into i, kRecords quotes the number and kServices
  // does not; for 5 into t, kRecords says "number" and kServices "integer"; for an array into o,
  // kServices drops "of type object".
  const Case cases[] = {
      {"fraction for an integer", kRecords, R"({"i":2.5})",
       "json: cannot unmarshal number 2.5 into i of type int64"},
      {"fraction for an integer, kinds", kServices, R"({"i":2.5})",
       "json: cannot unmarshal number into i of type int64"},
      {"integer for a text", kRecords, R"({"t":5})",
       "json: cannot unmarshal number into t of type string"},
      {"integer for a text, kinds", kServices, R"({"t":5})",
       "json: cannot unmarshal integer into t of type string"},
      {"too large for int64", kRecords, R"({"i":9223372036854775808})",
       "json: cannot unmarshal number into i of type int64"},
      {"negative for uint64", kRecords, R"({"u":-1})",
       "json: cannot unmarshal number into u of type uint64"},
      {"text for a bool", kRecords, R"({"b":"yes"})",
       "json: cannot unmarshal string into b of type bool"},
      {"array for an object", kRecords, R"({"o":[1]})",
       "json: cannot unmarshal array into o of type object"},
      {"array for an object, kinds", kServices, R"({"o":[1]})",
       "json: cannot unmarshal array into o"},
      {"inside an object", kRecords, R"({"o":{"t":true}})",
       "json: cannot unmarshal boolean into o.t of type string"},
      {"object for an array", kRecords, R"({"list":{}})",
       "json: cannot unmarshal object into list of type array"},
      {"inside an element", kRecords, R"({"list":[{"t":"a"},{"t":1}]})",
       "json: cannot unmarshal number into list[1].t of type string"},
      {"element that is no object", kRecords, R"({"list":["a"]})",
       "json: cannot unmarshal string into list[0] of type object"},
      {"document that is no object", kRecords, R"("x")",
       "json: cannot unmarshal string into the document of type object"},
      {"document that is no object, kinds", kServices, "[]",
       "json: cannot unmarshal array into the document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read got;
    auto read = got.From(c.text, c.rules);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.want);
  }
}

// The closing brace is missing. Even kOwnFile, which skips wrong types, must fail here, and t
// still holding "keep" shows that the valid member before the error was not stored.
TEST(ReadJsonTest, TextThatIsNotJsonFailsUnderEveryRule) {
  for (const JsonRules& rules : {kServices, kRecords, kOwnFile}) {
    Read got;
    auto read = got.From(R"({"t":"x")", rules);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message().find("parse error"), std::string::npos)
        << read.error().message();
    EXPECT_EQ(got.t, "keep");
  }
}

// Int and Int64 both fill an int64_t here, but Int calls its type "int" in errors. The message
// also uses the member's own name, "code", though the text spells it CODE.
TEST(ReadJsonTest, IntIsNamedIntInMessages) {
  int64_t code = 0;
  auto read = ReadJson(R"({"CODE":1.5})", "the reply", kServices, {JsonMember::Int("code", code)});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "json: cannot unmarshal number into code of type int");
  // The other spelling, Code, matches as well, and a negative whole number is accepted.
  ASSERT_TRUE(ReadJson(R"({"Code":-4})", "the reply", kServices, {JsonMember::Int("code", code)}));
  EXPECT_EQ(code, -4);
}

}  // namespace
}  // namespace qel::util
