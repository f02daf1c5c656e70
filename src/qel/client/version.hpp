#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/manifest/manifest.hpp"

// The version records of the metadata service.
namespace qel::client {

// One entry of a version list.
struct Version {
  std::string V{};            // "v": version string
  std::string System{};       // "system": target system
  std::string GitHash{};      // "git_hash": commit hash recorded at push
  int64_t BuildTime = 0;      // "build_time": seconds since the Unix epoch
  int64_t CommitTime = 0;     // "commit_time": seconds since the Unix epoch
  std::string Description{};  // "description"

  friend bool operator==(const Version&, const Version&) = default;

  // Six lines, each ended by a line break: "v: ", "git_hash: " (or "(none)"), "system: ",
  // "build_time: ", "commit_time: " (times as TimeText) and "description: " (or "(none)").
  std::string String() const;
};

// The status the metadata service gives a committed version, spelt as the service spells it.
inline constexpr std::string_view kCommited = "commited";

// One version of one repository on one branch and system.
struct RepositoryVersion {
  std::string ID{};           // "id": version identifier, also the name of the version's index
  std::string FullName{};     // "full_name": <domain>.<biz>.<project>
  std::string Branch{};       // "branch"
  std::string Version{};      // "version"
  std::string System{};       // "system"
  std::string GitHash{};      // "git_hash"
  std::string Description{};  // "description"
  std::string Status{};       // "status": "commited" once committed
  int64_t CreatedAt = 0;      // "created_at": seconds since the Unix epoch
  int64_t UpdatedAt = 0;      // "updated_at": seconds since the Unix epoch

  friend bool operator==(const RepositoryVersion&, const RepositoryVersion&) = default;

  // True exactly when Status is kCommited; a reserved but uncommitted version has no usable
  // index yet.
  bool IsCommited() const;

  // The manifest of a directory holding this version: FullName, Branch, Version, System,
  // GitHash and Description copied, BuildTime = CreatedAt.
  manifest::Manifest ToManifest() const;
};

}  // namespace qel::client
