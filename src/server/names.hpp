#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qel/base/core/error.hpp"

// The vocabulary the services accept: repository names, branches, target systems, version
// strings and identifiers. Every request parameter passes through one of these checks before it
// reaches storage or the file system.
namespace qel::server {

// A repository name split into its three parts, each non-empty and made of ASCII letters,
// digits, "-" and "_".
struct RepoName {
  std::string domain;
  std::string business;
  std::string project;

  // domain + "." + business + "." + project
  std::string Full() const;
  friend bool operator==(const RepoName&, const RepoName&) = default;
};

// Longest part of a repository name, in characters: each part becomes a directory name and a
// key in the catalogue.
inline constexpr size_t kMaxNamePartLength = 64;

// True when `part` is non-empty and made only of ASCII letters, digits, "-" and "_".
bool IsNamePart(std::string_view part);

// Splits and checks a full name. Fails with
// "invalid repository name "<name>", expected <domain>.<biz>.<project> made of letters, digits,
// "-" and "_"", or, for a part longer than kMaxNamePartLength,
// "invalid repository name "<name>": each part may be at most 64 characters long".
Result<RepoName> ParseRepoName(std::string_view name);

// Fails unless `branch` is one of prod, pre, uat, dev:
// "invalid branch "<branch>", expected one of prod, pre, uat, dev".
Result<void> CheckBranch(std::string_view branch);

// Fails unless `system` is one of the five target systems, or (when `allow_any`) "any":
// "invalid system "<system>", expected one of linux.amd64, linux.arm64, darwin.amd64,
// darwin.arm64, windows.amd64" (", any" appended when allowed).
Result<void> CheckSystem(std::string_view system, bool allow_any);

// Longest version string accepted, in bytes.
inline constexpr size_t kMaxVersionLength = 128;

// Fails unless `version` is non-empty, at most kMaxVersionLength bytes and free of control
// characters: "version must not be empty", "version "<v>" is longer than 128 bytes",
// "version "<v>" contains control characters", "version "<v>" contains bidirectional
// formatting characters".
Result<void> CheckVersion(std::string_view version);

// CheckVersion, and what a new version must also be: not only white space, and neither beginning
// nor ending with it (Unicode White_Space), since "1.0 " would list beside "1.0" as a second
// "1.0". Lookups keep to CheckVersion, so that such a version stored by an older server is still
// found. Fails, beyond CheckVersion's messages, with "version "<v>" is only white space" or
// "version "<v>" begins or ends with white space".
Result<void> CheckNewVersion(std::string_view version);

// Longest git hash and description accepted, in bytes.
inline constexpr size_t kMaxGitHashLength = 128;
inline constexpr size_t kMaxDescriptionLength = 4096;

// Fails when `git_hash` is empty, longer than kMaxGitHashLength bytes or holds control or
// bidirectional formatting characters: "git_hash must not be empty", "git_hash is longer than 128
// bytes", "git_hash contains control characters", "git_hash contains bidirectional formatting
// characters". The client refuses a downloaded version whose hash is empty only after writing its
// files (its manifest would not load), so such a commit must never be recorded.
Result<void> CheckGitHash(std::string_view git_hash);

// The same for a description of at most kMaxDescriptionLength bytes, which may hold line breaks
// and tabs: "description is longer than 4096 bytes", "description contains ...".
Result<void> CheckDescription(std::string_view description);

// True when `id` has the shape of a version identifier this server hands out: 32 lower-case
// hexadecimal digits.
bool IsVersionIdentifier(std::string_view id);

// True when `text` is exactly `n` lower-case hexadecimal digits.
bool IsLowerHex(std::string_view text, size_t n);

// `text` in double quotes for a message: control characters are shown as "\xNN" and anything
// past 80 bytes is cut and marked with "...", so an echoed value can neither break a log line
// nor bloat a reply.
std::string Quote(std::string_view text);

}  // namespace qel::server
