#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/core/io.hpp"
#include "qel/castore/format/format.hpp"
#include "qel/castore/format/types.hpp"
#include "qel/castore/fs/localfs.hpp"

// Helpers shared by the filesystem reader, archiver and extractor tests.
namespace qel::castore::testing {

// ---- building trees on disk (each fails the current test on error) ----
void MakeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
void MakeDir(const std::string& path, mode_t mode = 0755);
void MakeSymlink(const std::string& target, const std::string& path);
void MakeFifo(const std::string& path, mode_t mode = 0644);
// Sets both times of `path` itself (a link is not followed) to `ns` nanoseconds after the epoch.
void SetMtime(const std::string& path, int64_t ns);
void SetXattr(const std::string& path, const std::string& name, const std::string& value);
// Whether the filesystem holding `dir` accepts "user." extended attributes on regular files.
bool UserXattrsSupported(const std::string& dir);

// ---- looking at trees on disk ----
struct Stat {
  mode_t mode = 0;  // full st_mode
  int64_t mtime_ns = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t rdev = 0;
};
// lstat of `path`; fails the test and returns nothing when it cannot be taken.
std::optional<Stat> LStat(const std::string& path);
bool Exists(const std::string& path);
std::string LinkTarget(const std::string& path);
// The "user." attributes of `path` itself.
Xattrs UserXattrs(const std::string& path);
// The process's file-creation mask (read without changing it for good).
mode_t Umask();

// ---- archives ----
// The archive Tar writes for a LocalFS rooted at `root`.
Result<Bytes> TarTree(const std::string& root, LocalFSOptions options = {});

// A decoded record; a payload's bytes are copied into `payload`.
struct DecodedRecord {
  FormatRecord record;
  std::string payload;
  // RecordName of `record`, e.g. "FormatEntry".
  std::string kind() const;
};
// Every record of `archive`; fails the test on a decoding error.
std::vector<DecodedRecord> Records(const Bytes& archive);

// A node as the archive decoder yields it, with a file's contents read out.
struct DecodedNode {
  std::string kind;  // "dir", "file", "symlink" or "device"
  std::string name;
  NodeMode mode;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t mtime_ns = 0;
  Xattrs xattrs;
  std::string contents;  // files
  std::string target;    // symbolic links
  uint64_t major = 0;    // devices
  uint64_t minor = 0;
};
// Every node of `archive`; fails the test on a decoding error.
std::vector<DecodedNode> Nodes(const Bytes& archive);

// Appends records to an archive, for streams the archiver would never write.
class RecordWriter {
 public:
  RecordWriter& Add(const FormatRecord& record);
  const Bytes& bytes() const { return sink_.bytes(); }

 private:
  VectorSink sink_;
};
FormatEntry EntryRecord(uint32_t stat_mode, int64_t mtime_ns = 1'700'000'000'000'000'000);
FormatFilename FilenameRecord(const std::string& name);
FormatSymlink SymlinkRecord(const std::string& target);
// A payload record over `data`, which must outlive the Add call.
FormatPayload PayloadRecord(SpanSource& data, uint64_t size);
// A goodbye table holding only its tail item (the decoder reads nothing else of it).
FormatGoodbye GoodbyeRecord();

// ---- privileges ----
bool IsRoot();
// Runs `body` without the privilege to override permissions and returns what it returned: as
// root, in a child process whose user and group are "nobody" (65534); otherwise directly.
std::string RunUnprivileged(const std::function<std::string()>& body);

// ---- fault injection into the extended-attribute listing ----
// While set, llistxattr on exactly `path` fails with `err` (the real call is made otherwise).
void FailXattrListing(const std::string& path, int err);
// While set, lgetxattr of attribute `name` on exactly `path` fails with `err`.
void FailXattrRead(const std::string& path, const std::string& name, int err);
void ClearXattrFaults();

}  // namespace qel::castore::testing
