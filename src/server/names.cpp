/*
 * Decides which names, versions and texts are acceptable, and quotes rejected values for the error
 * messages. Repository names are split and checked part by part, branches and systems are compared
 * with fixed lists, and free texts share one check of length and forbidden characters. New
 * versions are also decoded into code points to find white space at their ends. Nothing here keeps
 * state between calls, and length limits count bytes.
 */
#include "server/names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace qel::server {
namespace {

// CheckBranch and CheckSystem spell these values out again in their messages, so a change to
// either list must be made there too.
constexpr std::array<std::string_view, 4> kBranches = {"prod", "pre", "uat", "dev"};
constexpr std::array<std::string_view, 5> kSystems = {"linux.amd64", "linux.arm64", "darwin.amd64",
                                                      "darwin.arm64", "windows.amd64"};

// The ranges are written out because std::isalnum depends on the locale and is undefined for
// negative char values. The dot is left out: it separates the parts of a repository name.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

enum class Forbidden { kNone, kControl, kBidi };

// The first kind of character a free text must not hold: C0 and C1 controls and DEL, which can
// rewrite a terminal or a log line, and the bidirectional embeddings, overrides, isolates and
// marks, which make text display in an order other than its own (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069).
Forbidden FindForbidden(std::string_view text, bool allow_line_breaks) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    // Yields 0 past the end, which no comparison below accepts, so a sequence cut off at the end
    // of the text is never read out of bounds.
    auto next = [&](size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (u < 0x20 || u == 0x7f) {
      // Only line feed and tab are let through; a carriage return is refused even where line
      // breaks are allowed, so "a\r\nb" fails.
      if (!(allow_line_breaks && (u == '\n' || u == '\t'))) {
        return Forbidden::kControl;
      }
    } else if (u == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      // U+0080..U+009F are C2 80..C2 9F in UTF-8. The no-break space, C2 A0, lies just beyond and
      // passes.
      return Forbidden::kControl;
    } else if (u == 0xd8 && next(1) == 0x9c) {
      return Forbidden::kBidi;
    } else if (u == 0xe2 && next(1) == 0x80 &&
               (next(2) == 0x8e || next(2) == 0x8f || (next(2) >= 0xaa && next(2) <= 0xae))) {
      // E2 80 8E and 8F are the marks U+200E and U+200F; E2 80 AA..AE are U+202A..U+202E.
      return Forbidden::kBidi;
    } else if (u == 0xe2 && next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9) {
      return Forbidden::kBidi;
    }
  }
  return Forbidden::kNone;
}

// Checks a free text field: `what` names it in the messages, `shown` is how it is shown there.
Result<void> CheckText(std::string_view what, std::string_view shown, std::string_view text,
                       size_t max, bool allow_line_breaks) {
  // Comes before the scan, which therefore reads at most `max` bytes. A text of exactly `max`
  // bytes is accepted.
  if (text.size() > max) {
    return Errorf("{} is longer than {} bytes", shown.empty() ? what : shown, max);
  }
  switch (FindForbidden(text, allow_line_breaks)) {
    case Forbidden::kNone:
      return {};
    case Forbidden::kControl:
      return Errorf("{} contains control characters", shown.empty() ? what : shown);
    case Forbidden::kBidi:
      return Errorf("{} contains bidirectional formatting characters",
                    shown.empty() ? what : shown);
  }
  return {};
}

// The characters Unicode calls White_Space, which the client trims from what it reads.
bool IsWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code points of `text`, taken as UTF-8 (the JSON parser has checked it); a stray byte
// counts as one code point of its own value.
std::vector<uint32_t> CodePoints(std::string_view text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xe3 means 3 bytes. Anything below 0xc0, including a stray
    // continuation byte, stands alone.
    size_t len = lead < 0xc0 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (i + len > text.size()) {
      len = 1;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes.
    // E3 80 80 starts as 3, and two steps of six bits make it 0x3000, the ideographic space.
    uint32_t c = len == 1 ? lead : lead & (0x7fu >> len);
    for (size_t k = 1; k < len; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fu);
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace

std::string RepoName::Full() const { return fmt::format("{}.{}.{}", domain, business, project); }

bool IsNamePart(std::string_view part) {
  if (part.empty()) {
    return false;
  }
  for (char c : part) {
    if (!IsNameChar(c)) {
      return false;
    }
  }
  return true;
}

Result<RepoName> ParseRepoName(std::string_view name) {
  auto invalid = [&] {
    return Errorf(
        "invalid repository name {}, expected <domain>.<biz>.<project> made of letters, digits, "
        "\"-\" and \"_\"",
        Quote(name));
  };
  size_t first = name.find('.');
  if (first == std::string_view::npos) {
    return invalid();
  }
  // Only the first two dots split the name. In "a.b.c.d" the third part becomes "c.d", which
  // IsNamePart then refuses for its dot.
  size_t second = name.find('.', first + 1);
  if (second == std::string_view::npos) {
    return invalid();
  }
  RepoName out{std::string(name.substr(0, first)),
               std::string(name.substr(first + 1, second - first - 1)),
               std::string(name.substr(second + 1))};
  if (!IsNamePart(out.domain) || !IsNamePart(out.business) || !IsNamePart(out.project)) {
    return invalid();
  }
  for (const std::string* part : {&out.domain, &out.business, &out.project}) {
    // Checked after the characters, so a part is known to be ASCII here and its bytes equal its
    // characters: 64 pass, 65 fail.
    if (part->size() > kMaxNamePartLength) {
      return Errorf("invalid repository name {}: each part may be at most {} characters long",
                    Quote(name), kMaxNamePartLength);
    }
  }
  return out;
}

Result<void> CheckBranch(std::string_view branch) {
  for (auto b : kBranches) {
    if (branch == b) {
      return {};
    }
  }
  return Errorf("invalid branch {}, expected one of prod, pre, uat, dev", Quote(branch));
}

Result<void> CheckSystem(std::string_view system, bool allow_any) {
  for (auto s : kSystems) {
    if (system == s) {
      return {};
    }
  }
  if (allow_any && system == "any") {
    return {};
  }
  return Errorf(
      "invalid system {}, expected one of linux.amd64, linux.arm64, darwin.amd64, darwin.arm64, "
      "windows.amd64{}",
      Quote(system), allow_any ? ", any" : "");
}

Result<void> CheckVersion(std::string_view version) {
  if (version.empty()) {
    return Fail("version must not be empty");
  }
  return CheckText("version", "version " + Quote(version), version, kMaxVersionLength, false);
}

Result<void> CheckNewVersion(std::string_view version) {
  // Also guarantees a non-empty version, without which front() and back() below would be
  // undefined.
  QEL_TRY(CheckVersion(version));
  std::vector<uint32_t> points = CodePoints(version);
  // Tested before the ends, as a version of white space alone would otherwise get the less exact
  // message of the next check.
  if (std::all_of(points.begin(), points.end(), IsWhiteSpace)) {
    return Errorf("version {} is only white space", Quote(version));
  }
  // Whole code points are needed here: the last byte of a multi-byte space says nothing by itself.
  // White space inside, as in "1.0 beta", is allowed.
  if (IsWhiteSpace(points.front()) || IsWhiteSpace(points.back())) {
    return Errorf("version {} begins or ends with white space", Quote(version));
  }
  return {};
}

Result<void> CheckGitHash(std::string_view git_hash) {
  if (git_hash.empty()) {
    return Fail("git_hash must not be empty");
  }
  // The empty `shown` makes the messages name the field without echoing its value.
  return CheckText("git_hash", "", git_hash, kMaxGitHashLength, false);
}

Result<void> CheckDescription(std::string_view description) {
  return CheckText("description", "", description, kMaxDescriptionLength, true);
}

bool IsLowerHex(std::string_view text, size_t n) {
  // The exact length comes first, so an empty text passes only for `n` = 0. Upper-case digits are
  // refused, which leaves one spelling per value.
  if (text.size() != n) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsVersionIdentifier(std::string_view id) { return IsLowerHex(id, 32); }

std::string Quote(std::string_view text) {
  constexpr size_t kShown = 80;
  std::string out = "\"";
  // The limit counts input bytes, not output. A control byte grows to four characters, so the
  // result has at most 80 * 4 + 3 + 2 = 325.
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    // Unsigned, because where char is signed the bytes from 0x80 up would be negative and be
    // escaped as control characters.
    auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += text[i];
    }
  }
  if (text.size() > kShown) {
    out += "...";
  }
  out += '"';
  return out;
}

}  // namespace qel::server
