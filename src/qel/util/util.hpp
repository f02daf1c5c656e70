#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/core/error.hpp"

// Rules the commands share: repository names, target systems, the commit hash of a directory and
// the reading of UTF-8 text. None of them touches the network. All functions may be called from any
// thread, except that TryGetGitHash logs through the console logger, whose state must be set up
// first.
namespace qel::util {

// The hash TryGetGitHash gives when no commit can be found.
inline constexpr std::string_view kUnknownGitHash = "(unknown)";

// True when `name` has exactly three "."-separated parts made only of ASCII letters, digits, "-"
// and "_". A part may be empty and there is no length limit.
bool VerifyDomainBusinessProject(std::string_view name);

// The first three "."-separated parts of a repository name.
struct DomainBusinessProject {
  std::string domain;
  std::string business;
  std::string project;
};

// Splits `name` at every "." and returns the first three parts; a missing part is empty and parts
// after the third are dropped. Nothing is validated.
DomainBusinessProject TryGetDomainBusinessProject(std::string_view name);

// One UTF-8 encoded character: its code point and the number of bytes it takes.
struct Rune {
  uint32_t code = 0;
  size_t len = 0;
};

// The character at the start of `s`. An ASCII byte is a character of length 1. A sequence that is
// not valid UTF-8 (a stray continuation byte, a truncated or overlong form, a surrogate, a value
// above U+10FFFF) and an empty `s` give {0, 0}; the caller decides how far to skip.
Rune DecodeRune(std::string_view s);

// `s` without leading and trailing white space: the ASCII blanks, U+0085, U+00A0 and the other
// Unicode White_Space characters (U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r) only: the
// rule for a typed answer, where a non-ASCII character is part of what was typed.
std::string_view TrimAsciiSpace(std::string_view s);

// The system this client was built for, as "<os>.<arch>" (e.g. "linux.amd64").
std::string CurrentSystem();

// Resolves a target system: "" and "current" become CurrentSystem(); the result must then be one
// of linux.amd64, linux.arm64, darwin.amd64, darwin.arm64, windows.amd64 (case matters).
// Error: "unsupported system <text after resolution>".
Result<std::string> TryGetSystem(std::string_view system);

// The commit that HEAD of the git repository holding `path` points at, as 40 lower-case hex
// digits. `path` and then each of its ancestors (never "/" itself) is opened as a working tree
// (with a `.git` directory or file) or a bare repository until one opens. Every step is reported
// on the verbose log. Never fails: returns kUnknownGitHash when no repository or commit is found.
std::string TryGetGitHash(std::string_view path);

}  // namespace qel::util
