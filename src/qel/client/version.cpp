/*
 * Turns version records into the forms commands use: printable text, a committed check, and the
 * manifest that download writes into the directory it has filled.
 */
#include "qel/client/version.hpp"

#include <fmt/format.h>

#include "qel/client/repo.hpp"

namespace qel::client {
std::string Version::String() const {
  return fmt::format(
      "v: {}\ngit_hash: {}\nsystem: {}\nbuild_time: {}\ncommit_time: {}\ndescription: {}\n", V,
      OrNone(GitHash), System, TimeText(BuildTime), TimeText(CommitTime), OrNone(Description));
}

bool RepositoryVersion::IsCommited() const { return Status == kCommited; }

manifest::Manifest RepositoryVersion::ToManifest() const {
  // RepositoryVersion has no build time of its own, so CreatedAt fills BuildTime; ID, Status and
  // UpdatedAt are dropped.
  return manifest::Manifest{
      .Name = FullName,
      .Branch = Branch,
      .Version = Version,
      .System = System,
      .GitHash = GitHash,
      .BuildTime = CreatedAt,
      .Description = Description,
  };
}

}  // namespace qel::client
