#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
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
  // Writing: the disk writes of file contents start as they are written, on a thread of the
  // file system's own, for a caller that flushes the file system once it is done.
  bool WriteBehind = false;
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
// contents, symbolic links never followed) and hands walkEntry values to Next in batches of a
// few dozen through a queue holding one batch, so it examines at most a few batches of paths
// ahead of the caller. Next itself reads
// extended attributes, opens regular files and reads link targets, in the caller's thread.
// Stop, the destructor and moving over a LocalFS cancel the walker and join it, so a caller
// that gives up early never leaves a thread behind.
//
// Writing works relative to open directory descriptors and never follows a link below the root:
// every directory on the way to a node is opened with O_NOFOLLOW, and new objects are created
// with O_EXCL (files) or by the creating call itself, so a link or hard link planted in the tree,
// before or during an extraction, is replaced or refused, never written through. The directories
// of the current archive path stay open; a node costs a constant number of system calls.
//
// A directory's mode, owner, attributes and times are applied when its contents are complete:
// when a node outside it arrives, or at Finish. So a directory archived without write permission
// still receives its children, and its modification time is the archived one. A directory that
// already exists without full owner permissions is given them while it is open; when it is closed
// it gets the archived mode, or back its own when permissions are not applied or the extraction
// ended without Finish.
//
// A regular file is written under a temporary name ".qel-tmp-<16 hex digits>" in its directory
// and renamed over its final name only when complete, so no file is ever left truncated under
// its final name; a failed file's temporary is removed. RemoveTemporaries clears those a crash
// left behind.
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

  // Writer operations. The on-disk path p is Root joined with the node's name, cleaned; a name
  // with a ".." element fails with "refusing to write <name> outside of <root>" (the name quoted
  // by QuoteName). Every element between Root and p must be a real directory (never a symbolic
  // link), or the operation fails with "<element> exists and is not a directory" ("lstat
  // <element>: <reason>" when it cannot be opened) before touching anything. Directories that are
  // open and do not contain the node are closed first (see above).
  //
  // CreateDir: creates p (mode 0777 less the creation mask) unless it exists; an existing
  // directory keeps its contents; anything else there fails with "<p> exists and is not a
  // directory". Owner, attributes, permissions, then times follow when the directory is closed.
  Result<void> CreateDir(const NodeDirectory& n) override;
  // CreateFile: creates a temporary file beside p (0666 less the creation mask), copies `n.Data`
  // to its end, then (unless the node's time is the epoch) owner, attributes, permissions and
  // times; closes it (a failure of that close is reported too) and renames it to p, replacing
  // what is there (a whole directory tree included). On failure the temporary is removed and
  // whatever was at p stays.
  Result<void> CreateFile(const NodeFile& n) override;
  // CreateSymlink: unlinks p (a directory there fails with "unlink <p>: <reason>"), creates the
  // link, then owner and attributes of the link itself.
  Result<void> CreateSymlink(const NodeSymlink& n) override;
  // CreateDevice: unlinks p, creates the node ("mknod <p>: <reason>" on failure), then owner
  // and attributes, permissions ("chmod <p>: <reason>"), times.
  Result<void> CreateDevice(const NodeDevice& n) override;
  // Closes every open directory, the root last, applying what was held back; returns the first
  // failure (every directory is closed all the same).
  Result<void> Finish() override;

  // Removes the temporary files of CreateFile that an earlier extraction left behind when it
  // was killed, anywhere under the root except its top-level ".qel". Directories that cannot be
  // read are passed over.
  Result<void> RemoveTemporaries();

  // Asked before a writer operation would refuse an entry of another kind: a directory where a
  // symbolic link or device goes (CreateSymlink, CreateDevice), anything but a directory where a
  // directory goes (CreateDir). It gets the node's archive-relative name, the open directory
  // holding the entry, the entry's name there and its path. Success lets the operation remove the
  // entry - a directory with everything in it, never following a link - and go on; an error ends
  // the operation with "cannot replace <p> by a <symbolic link|device|directory>: <error>" and
  // nothing is removed. Without a check (the default) such an entry fails the operation as
  // described above. Called from the writing thread only.
  using ReplaceCheck = std::function<Result<void>(
      const std::string& name, int dirfd, const std::string& base, const std::string& path)>;
  void SetReplaceCheck(ReplaceCheck check) { replace_check_ = std::move(check); }

  // Unless NoSameOwner: owner and group, then each extended attribute, of p. Unless
  // NoSamePermissions: the permission, setuid, setgid and sticky bits of p.
  Result<void> SetDirPermissions(const NodeDirectory& n);
  Result<void> SetFilePermissions(const NodeFile& n);
  // Unless NoSameOwner: owner, group and extended attributes of the link itself.
  Result<void> SetSymlinkPermissions(const NodeSymlink& n);

 private:
  struct Walker;

  struct Writer;
  struct WriterDeleter {
    void operator()(Writer* w) const;
  };
  struct Target;

  // The directory holding the node `name` opened, with the node's last element and its path.
  Result<Target> OpenTarget(const std::string& name);
  // The writing state, created by the first writer operation.
  Writer& GetWriter();
  // Unless NoSameOwner: owner, group and attributes; unless NoSamePermissions and `mode` is
  // given: the mode bits; of the entry `t` names, never following a link there.
  Result<void> ApplyAt(const Target& t, int64_t uid, int64_t gid,
                       const std::optional<castore::Xattrs>& xattrs,
                       std::optional<NodeMode> mode) const;
  // With a ReplaceCheck: removes the entry `t` names when it is a directory (`want_dir` false) or
  // exists and is not one (`want_dir` true) and the check lets it; `kind` names the node.
  Result<void> ReplaceOtherKind(const Target& t, bool want_dir, const char* kind);

  std::string root_;
  std::string clean_root_;  // root_ cleaned once: every node read or written starts from it
  LocalFSOptions options_;
  std::unique_ptr<Walker> walker_;
  std::unique_ptr<Writer, WriterDeleter> writer_;
  ReplaceCheck replace_check_;
};

// Flushes the file system that holds `path` to disk (syncfs): "syncfs <path>: <reason>".
Result<void> SyncFilesystem(const std::string& path);

// A LocalFS rooted at `root`; nothing is read until the first Next.
LocalFS NewLocalFS(std::string root, LocalFSOptions options);

// The 64-bit Linux device number of (major, minor).
uint64_t mkdev(uint64_t major, uint64_t minor);

}  // namespace qel::castore
