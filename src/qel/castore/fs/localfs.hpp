#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/core/error.hpp"
#include "qel/castore/format/types.hpp"
#include "qel/castore/fs/filesystem.hpp"

namespace qel::castore {

// How a LocalFS reads and writes; every flag is off by default.
struct LocalFSOptions {
  // Reading: directories on another device than the root are left out with all they hold.
  bool OneFileSystem = false;
  // Writing: owner, group and extended attributes are not applied.
  bool NoSameOwner = false;
  // Writing: permission bits are not applied; objects keep the mode they were created with.
  bool NoSamePermissions = false;
  // Reading: every node's modification time is the Unix epoch.
  bool NoTime = false;
};

// What the walker hands to Next for one visited path: its status (absent when it could not be
// taken) or the error met there.
struct walkEntry {
  std::string path;
  std::optional<struct stat> info;
  std::optional<Error> err;
};

// A directory tree on the local disk, read as a FilesystemReader and written as a
// FilesystemWriter.
//
// Reading is single-use. The first Next starts a walker thread that visits the tree from the
// root depth-first (each directory's entries in byte-wise name order, each directory before its
// contents, symbolic links never followed) and hands one walkEntry at a time to Next through an
// unbuffered queue, so it examines at most one path ahead of the caller. Next itself reads
// extended attributes, opens regular files and reads link targets, in the caller's thread.
// Stop, the destructor and moving over a LocalFS cancel the walker and join it, so a caller
// that gives up early never leaves a thread behind.
//
// Writing keeps no state between calls: every node's path is the root joined with its
// archive-relative name, and nothing is ever created, changed or removed outside the root.
class LocalFS final : public FilesystemReader, public FilesystemWriter {
 public:
  LocalFS(std::string root, LocalFSOptions options);
  LocalFS(LocalFS&&) noexcept;
  LocalFS& operator=(LocalFS&&) noexcept;
  ~LocalFS() override;

  const std::string& Root() const { return root_; }
  const LocalFSOptions& Options() const { return options_; }

  // The next node of the walk, or nothing after the last one.
  //
  // Errors, each ending the walk for the caller: the status of a path or the listing of a
  // directory failing ("lstat <path>: <reason>", "open <path>: <reason>"), reading extended
  // attributes ("llistxattr ..."/"lgetxattr ..."; a filesystem without attribute support counts
  // as no attributes), opening a regular file, reading a link target; Interrupted after Stop.
  // A regular file's `Data` fails, when read or closed, if the file's length no longer matches
  // the status taken for it. Called from one thread at a time; blocks until the walker has
  // examined the next path.
  Result<std::optional<File>> Next() override;

  // Cancels the walker and waits for it to end. Later Next calls fail with Interrupted.
  // Idempotent; a no-op before the first Next.
  void Stop();

  // Writer operations. The on-disk path p is Root joined with the node's name, cleaned. Every
  // element between Root and p must be a real directory (never a symbolic link), or the
  // operation fails with "<element> exists and is not a directory" before touching anything.
  //
  // CreateDir: creates p (mode 0777 less the creation mask) unless it exists; an existing
  // directory keeps its contents; anything else there fails with "<p> exists and is not a
  // directory". Then owner, attributes and permissions, then times.
  Result<void> CreateDir(const NodeDirectory& n) override;
  // CreateFile: removes whatever is at p (a whole tree included), creates p (0666 less the
  // creation mask) without following a link, copies `n.Data` to its end, then (unless the node's
  // time is the epoch) owner, attributes, permissions and times; closes the file last and
  // reports a failure of that close too.
  Result<void> CreateFile(const NodeFile& n) override;
  // CreateSymlink: unlinks p (a directory there fails with the system's error), creates the
  // link, then owner and attributes of the link itself.
  Result<void> CreateSymlink(const NodeSymlink& n) override;
  // CreateDevice: unlinks p, creates the node ("mknod <p>: <reason>" on failure), then owner
  // and attributes, permissions ("chmod <p>: <reason>"), times.
  Result<void> CreateDevice(const NodeDevice& n) override;

  // Unless NoSameOwner: owner and group, then each extended attribute, of p. Unless
  // NoSamePermissions: the permission, setuid, setgid and sticky bits of p.
  Result<void> SetDirPermissions(const NodeDirectory& n);
  Result<void> SetFilePermissions(const NodeFile& n);
  // Unless NoSameOwner: owner, group and extended attributes of the link itself.
  Result<void> SetSymlinkPermissions(const NodeSymlink& n);

 private:
  struct Walker;

  // p for an archive-relative name, after checking that it stays under the root and that every
  // element between the root and p is a real directory.
  Result<std::string> targetPath(const std::string& name) const;
  Result<void> applyOwner(const std::string& p, int64_t uid, int64_t gid,
                          const std::optional<castore::Xattrs>& xattrs) const;
  // applyOwner, then (unless NoSamePermissions) the mode bits of p.
  Result<void> applyPermissions(const std::string& p, int64_t uid, int64_t gid,
                                const std::optional<castore::Xattrs>& xattrs, NodeMode mode) const;

  std::string root_;
  std::string clean_root_;  // root_ cleaned once: every node read or written starts from it
  LocalFSOptions options_;
  std::unique_ptr<Walker> walker_;
};

// A LocalFS rooted at `root`; nothing is read until the first Next.
LocalFS NewLocalFS(std::string root, LocalFSOptions options);

// The 64-bit Linux device number of (major, minor).
uint64_t mkdev(uint64_t major, uint64_t minor);

}  // namespace qel::castore
