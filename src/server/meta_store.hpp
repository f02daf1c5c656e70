#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/names.hpp"

#include "qel/base/core/error.hpp"

// The catalogue of repositories and versions, behind an interface so that another database can
// take SQLite's place. Implementations check nothing about names: callers pass values that the
// checks of names.hpp accepted.
namespace qel::server {

// The status texts of a version. "commited" is the client's spelling and must stay as it is.
inline constexpr std::string_view kStatusReserved = "reserved";
inline constexpr std::string_view kStatusCommitted = "commited";

struct Repository {
  uint64_t id = 0;
  RepoName name;
  std::string git;
  std::string description;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// One version of one repository on one branch and system.
struct VersionRecord {
  std::string id;  // the version identifier, also the name of its index
  RepoName name;
  std::string version;
  std::string branch;
  std::string system;
  std::string status;  // kStatusReserved or kStatusCommitted
  std::string git_hash;
  std::string description;
  int64_t build_time = 0;   // the client's build time, else the reservation time
  int64_t commit_time = 0;  // server time of the commit; 0 while reserved
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// What identifies a version: a repository, version string, branch and system.
struct VersionKey {
  RepoName name;
  std::string version;
  std::string branch;
  std::string system;
};

// The outcome of a reservation.
struct Reservation {
  // False when the version is already committed; nothing was changed then.
  bool reserved = false;
  // The identifier of an earlier, uncommitted reservation of the same version that the new one
  // replaced; empty when there was none.
  std::string superseded_id;
};

// The values a commit records.
struct CommitValues {
  std::string id;
  std::string git_hash;
  std::string description;
  int64_t build_time = 0;  // 0: keep the reservation time
  int64_t now = 0;
  // The digest of the index the commit's checks read. The commit happens only while it is the
  // digest of the last index uploaded for the version (or none was ever noted), so that an
  // upload by another server between the checks and the commit cannot slip in unchecked.
  std::string index_digest;
};

// Which versions a list contains.
struct VersionQuery {
  RepoName name;
  std::string branch;
  std::string system;  // empty: every system
  bool committed_only = false;
  uint64_t limit = 0;
  uint64_t offset = 0;
};

// Which repositories a list contains: every non-empty part must be a prefix of the
// corresponding part of the name.
struct RepoQuery {
  std::string domain;
  std::string business;
  std::string project;
  uint64_t limit = 0;
  uint64_t offset = 0;
};

// One page of a list, and whether entries exist after and before it.
template <class T>
struct Page {
  std::vector<T> items;
  bool has_next = false;
  bool has_prev = false;
};

// Errors returned by these methods are storage failures (I/O, corruption); outcomes that are
// part of the protocol (absent, already committed) are values. Safe to call from any thread;
// every method is atomic with respect to the others.
class MetaStore {
 public:
  virtual ~MetaStore() = default;

  // Reserves `key` under `new_id`, creating the repository when this is its first reservation
  // (at time `now`). A version that is reserved but not committed is reserved anew: the new
  // identifier replaces the old one, which is reported in `superseded_id`. A committed version
  // is left alone and `reserved` is false.
  virtual Result<Reservation> Reserve(const VersionKey& key, const std::string& new_id,
                                      int64_t now) = 0;

  // The version with identifier `id`, if any.
  virtual Result<std::optional<VersionRecord>> FindById(const std::string& id) = 0;

  // Marks the reserved version `values.id` committed and keeps `values.index_digest` as its
  // index's. Returns false, changing nothing, when no reserved version has that identifier any
  // more, or when an index with another digest than `values.index_digest` was noted for it
  // since.
  virtual Result<bool> Commit(const CommitValues& values) = 0;

  // Notes `digest` as that of the index about to be stored for the reserved version `id`; called
  // before the index is stored, so that a commit that checked an older index fails. Returns
  // false, changing nothing, when no reserved version has that identifier.
  virtual Result<bool> NoteIndex(const std::string& id, const std::string& digest) = 0;

  // The version `key` in any status; with an empty `key.version`, the most recently committed
  // version of that repository, branch and system.
  virtual Result<std::optional<VersionRecord>> FindVersion(const VersionKey& key) = 0;

  // Versions newest first (by their last change; a committed version's last change is its
  // commit).
  virtual Result<Page<VersionRecord>> ListVersions(const VersionQuery& query) = 0;

  // Repositories ordered by domain, business and project.
  virtual Result<Page<Repository>> ListRepos(const RepoQuery& query) = 0;

  virtual Result<std::optional<Repository>> FindRepo(const RepoName& name) = 0;

  // Records that the chunks `ids` (64 hex digits each) of repository `name` are in the object
  // store, so that a commit need not ask the store about each. Recording a chunk again, or one
  // of a repository that does not exist, changes nothing. Only what the object store has
  // acknowledged is recorded: a record promises the object.
  virtual Result<void> RecordChunks(const RepoName& name, const std::vector<std::string>& ids) = 0;

  // Those of `ids` that are not recorded for repository `name`, in the order given.
  virtual Result<std::vector<std::string>> UnrecordedChunks(
      const RepoName& name, const std::vector<std::string>& ids) = 0;

  // Forgets the records of the chunks `ids` of repository `name`, whose objects were found
  // damaged and taken out of service, so that the next upload of each stores it again.
  // Forgetting what is not recorded changes nothing.
  virtual Result<void> ForgetChunks(const RepoName& name, const std::vector<std::string>& ids) = 0;

  // The digest (64 hex digits) of the index of version `id`: for a committed version, that of
  // the index its commit checked. Empty when none is known (a version committed by an earlier
  // server), nullopt when there is no such version.
  virtual Result<std::optional<std::string>> IndexDigest(const std::string& id) = 0;
};

}  // namespace qel::server
