/*
 * Parses a document with nlohmann::json and copies the wanted members into the caller's variables.
 * ReadJson turns a parse exception into an error and passes the root to ReadObject, which finds
 * the JsonMember for each key and runs its reader. Readers for objects and arrays call ReadObject
 * again, so nesting follows the member lists, and the place text grows on the way down for use in
 * messages. A value that does not fit goes to Mismatch, where the rules decide between an error
 * and carrying on.
 */
#include "qel/util/json_reader.hpp"

#include <fmt/format.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace qel::util {

// Insertion order is kept so that, when keys match without regard to case, the member written
// last in the document is the one read last.
struct JsonValue {
  const nlohmann::ordered_json& v;
};

namespace {

using Json = nlohmann::ordered_json;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool KeyMatches(std::string_view found, std::string_view wanted, JsonKeys keys) {
  if (keys == JsonKeys::kExactCase || found.size() != wanted.size()) {
    return found == wanted;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    if (AsciiLower(found[i]) != AsciiLower(wanted[i])) {
      return false;
    }
  }
  return true;
}

// A fraction such as 2.5 gives "number 2.5" in the decoder wording and "number" in the kinds
// wording, where 2 gives "integer". The parser also holds integers beyond 64 bits as floating
// point, so they are reported like fractions.
std::string Found(const Json& v, JsonWording wording) {
  if (v.is_number()) {
    if (wording == JsonWording::kKinds) {
      return v.is_number_float() ? "number" : "integer";
    }
    return v.is_number_float() ? "number " + v.dump() : "number";
  }
  return v.type_name();
}

// The outcome of a value of the wrong type: an error, or nothing read.
Result<void> Mismatch(const Json& v, const std::string& where, std::string_view type,
                      const JsonRules& rules) {
  if (rules.mismatch == JsonMismatch::kIsSkipped) {
    return {};
  }
  if (type.empty()) {
    return Errorf("json: cannot unmarshal {} into {}", Found(v, rules.wording), where);
  }
  return Errorf("json: cannot unmarshal {} into {} of type {}", Found(v, rules.wording), where,
                type);
}

// The empty view makes Mismatch leave out the "of type" part of its message.
std::string_view ObjectType(const JsonRules& rules) {
  return rules.wording == JsonWording::kKinds ? std::string_view() : "object";
}

Result<void> ReadObject(const Json& v, const std::string& where, const JsonRules& rules,
                        const std::vector<JsonMember>& members) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_object()) {
    return Mismatch(v, where, ObjectType(rules), rules);
  }
  // The document drives the outer loop, so when "Name" and "name" both match one member, the one
  // standing later overwrites the earlier.
  for (const auto& [key, value] : v.items()) {
    // Nulls are dropped before any reader runs; a reader would otherwise treat them as a mismatch.
    if (value.is_null()) {
      continue;
    }
    for (const JsonMember& m : members) {
      if (KeyMatches(key, m.key(), rules.keys)) {
        // At the root the place is the bare key; further down it is joined with a dot, as in
        // "a.b".
        const std::string place = where.empty() ? m.key() : where + "." + m.key();
        QEL_TRY(m.reader()(JsonValue{value}, place, rules));
        // One document key feeds one member at most: if two listed members match it, the first in
        // the list gets the value.
        break;
      }
    }
  }
  return {};
}

// The parser stores non-negative integers as unsigned, so those are compared with the signed
// maximum: 9223372036854775807 fits and 9223372036854775808 does not. Negative ones are already
// held as int64_t. A value written as 1.0 is floating point and is refused.
bool FitsInt64(const Json& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() ||
          v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

// The reader keeps a reference to `out` and a view of `type`, so both must outlive it; the callers
// here pass string literals as the type.
JsonMember::Reader SignedReader(int64_t& out, std::string_view type) {
  return [&out, type](const JsonValue& j, const std::string& where, const JsonRules& rules) {
    if (!FitsInt64(j.v)) {
      return Mismatch(j.v, where, type, rules);
    }
    out = j.v.is_number_unsigned() ? static_cast<int64_t>(j.v.get<uint64_t>()) : j.v.get<int64_t>();
    return Result<void>();
  };
}

}  // namespace

JsonMember JsonMember::Text(std::string_view key, std::string& out) {
  return JsonMember(
      key,
      [&out](const JsonValue& j, const std::string& where, const JsonRules& rules) -> Result<void> {
        if (!j.v.is_string()) {
          return Mismatch(j.v, where, "string", rules);
        }
        out = j.v.get<std::string>();
        return {};
      });
}

JsonMember JsonMember::Int64(std::string_view key, int64_t& out) {
  return JsonMember(key, SignedReader(out, "int64"));
}

JsonMember JsonMember::Int(std::string_view key, int64_t& out) {
  return JsonMember(key, SignedReader(out, "int"));
}

JsonMember JsonMember::Uint64(std::string_view key, uint64_t& out) {
  return JsonMember(
      key,
      [&out](const JsonValue& j, const std::string& where, const JsonRules& rules) -> Result<void> {
        if (j.v.is_number_unsigned()) {
          out = j.v.get<uint64_t>();
          return {};
        }
        // Reached by integers held as signed; a negative one falls through to the mismatch instead
        // of wrapping round to a huge value.
        if (j.v.is_number_integer() && j.v.get<int64_t>() >= 0) {
          out = static_cast<uint64_t>(j.v.get<int64_t>());
          return {};
        }
        return Mismatch(j.v, where, "uint64", rules);
      });
}

JsonMember JsonMember::Bool(std::string_view key, bool& out) {
  return JsonMember(
      key,
      [&out](const JsonValue& j, const std::string& where, const JsonRules& rules) -> Result<void> {
        if (!j.v.is_boolean()) {
          return Mismatch(j.v, where, "bool", rules);
        }
        out = j.v.get<bool>();
        return {};
      });
}

JsonMember JsonMember::Object(std::string_view key, std::vector<JsonMember> members) {
  return JsonMember(key, [members = std::move(members)](
                             const JsonValue& j, const std::string& where, const JsonRules& rules) {
    return ReadObject(j.v, where, rules, members);
  });
}

JsonMember JsonMember::Array(std::string_view key, std::function<void(size_t count)> resize,
                             std::function<std::vector<JsonMember>(size_t index)> element) {
  return JsonMember(
      key,
      [resize = std::move(resize), element = std::move(element)](
          const JsonValue& j, const std::string& where, const JsonRules& rules) -> Result<void> {
        if (!j.v.is_array()) {
          return Mismatch(j.v, where, "array", rules);
        }
        // Resizing comes before the first element(i) call because the members returned there may
        // refer to slots of the resized container, as with JsonArrayOf. An empty array still calls
        // resize(0), which clears such a vector.
        resize(j.v.size());
        for (size_t i = 0; i < j.v.size(); ++i) {
          QEL_TRY(ReadObject(j.v[i], fmt::format("{}[{}]", where, i), rules, element(i)));
        }
        return {};
      });
}

Result<void> ReadJson(std::string_view text, std::string_view what, const JsonRules& rules,
                      const std::vector<JsonMember>& members) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  // The root is checked here so that a message can name the document by `what`; ReadObject gets an
  // empty place, which keeps member paths free of a prefix. Null passes on and reads nothing.
  if (!doc.is_null() && !doc.is_object()) {
    return Mismatch(doc, std::string(what), ObjectType(rules), rules);
  }
  return ReadObject(doc, "", rules, members);
}

}  // namespace qel::util
