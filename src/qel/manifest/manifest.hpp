#pragma once

#include <cstdint>
#include <string>

#include "qel/base/core/error.hpp"

// The record of the version a local directory holds, kept as `<dir>/.qel/manifest.json`.
namespace qel::manifest {

struct Manifest {
  std::string Name;         // repository name <domain>.<biz>.<project>
  std::string Branch;       // prod, pre, uat or dev
  std::string Version;      // version string
  std::string System;       // target system, may be empty
  std::string GitHash;      // commit hash recorded with the version
  int64_t BuildTime = 0;    // creation time of the version, seconds since the Unix epoch
  std::string Description;  // free text, may be empty

  friend bool operator==(const Manifest&, const Manifest&) = default;

  // Writes the manifest into `<path>/.qel/manifest.json`, replacing any manifest there. The file
  // is written as `manifest.json.tmp` first, flushed to disk and renamed over the old one, so the
  // previous manifest stays whole when anything fails; a leftover temporary file is reused by the
  // next call. A symbolic link at `<path>/.qel` or at the temporary file is removed, never
  // followed, so nothing outside `<path>` is written. Errors:
  //   "mkdir <path>/.qel for manifest store fail: <cause>"
  //   "create tempfile <tmp> form manifest store fail: <cause>"
  //   "save tempfile <tmp> for manifest store fail: <cause>"
  //   "save <path> for manifest store fail: <cause>"   (the rename failed)
  Result<void> Store(const std::string& path) const;

  // Seven lines, each ended by a line break: "name: ", "branch: ", "version: ", "system: ",
  // "git_hash: ", "build_time: " (decimal) and "description: " (or "(none)" when empty).
  std::string String() const;

  // Name has exactly three "."-separated parts, none empty or blank; Name, Branch, Version and
  // GitHash are non-empty; BuildTime is not 0.
  bool validate() const;
};

// Reads and validates the manifest of the directory `path` (relative to the working directory).
// Errors:
//   "can not access <path>"              the path cannot be made absolute
//   "<abs>/.qel/manifest.json is not exists"
//   "<abs>/.qel/manifest.json is broken"  not JSON, or the record fails validate()
//   a read error of the file, unchanged
// Content that is not JSON, or a member of the wrong JSON type, is not an error by itself: the
// fields it would fill stay empty and validation decides. Logs the record on the verbose log.
Result<Manifest> LoadManifest(const std::string& path);

// The mark of a download that has not finished: `<path>/.qel/incomplete`, beside the manifest.
// A download writes it before it changes anything in a directory and removes it only after the
// new manifest is stored, so a directory whose download failed, was interrupted or killed keeps
// it: its files may belong to neither version, whatever the manifest says.
//
// MarkIncomplete creates the mark (and `.qel` when missing; a symbolic link there is removed,
// never followed) and flushes it to disk before returning. Errors:
//   "mark <path> incomplete: <cause>"
Result<void> MarkIncomplete(const std::string& path);
// Removes the mark; no mark is not an error. Errors: "unmark <path>: <cause>".
Result<void> ClearIncomplete(const std::string& path);
// Whether `path` carries the mark (anything at its name counts).
bool IsIncomplete(const std::string& path);
// What the commands say, on the verbose log, about a directory that carries the mark.
inline constexpr const char* kIncompleteNote =
    "directory is incomplete: an earlier download did not finish";

// The compact JSON form stored on disk: all seven keys in field order, texts escaped by
// util::AppendJSONString ("<", ">" and "&" written as \u003c, \u003e and \u0026).
std::string EncodeManifest(const Manifest& m);

// Decodes stored JSON leniently: unknown keys are ignored, and a missing key or one of the wrong
// type leaves its field empty or zero; content that is not a JSON object gives an empty record.
Manifest DecodeManifest(std::string_view json);

}  // namespace qel::manifest
