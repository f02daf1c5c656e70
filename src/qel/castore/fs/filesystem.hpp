#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/format/types.hpp"

// The filesystem side of archiving: what a tree reader yields, what a tree writer accepts, and
// the lexical path rules both sides share.
namespace qel::castore {

// One node of a tree as a FilesystemReader reports it. Move-only: it may own the open contents
// of a regular file.
struct File {
  std::string Name;  // last element of Path
  std::string Path;  // full path, cleaned; the root's is the cleaned root path
  NodeMode Mode;
  uint64_t Size = 0;       // length as the filesystem reported it (a regular file's payload)
  std::string LinkTarget;  // symbolic links only
  Time ModTime;
  int64_t Uid = 0;
  int64_t Gid = 0;
  uint64_t DevMajor = 0;  // devices only
  uint64_t DevMinor = 0;
  castore::Xattrs Xattrs;  // the node's own attributes, never a link target's; empty when none
  // The open contents of a regular file; null for every other type. Yields exactly `Size` bytes
  // or fails.
  std::unique_ptr<ReadCloser> Data;

  bool IsDir() const { return Mode.IsDir(); }
  bool IsRegular() const { return Mode.IsRegular(); }
  bool IsSymlink() const { return Mode.IsSymlink(); }
  bool IsDevice() const { return Mode.IsDevice(); }

  // Closes `Data` if there is one and returns its error; succeeds without `Data`. Closing the
  // contents of a regular file also reports a file that changed size while it was read.
  Result<void> Close();
};

// Yields the nodes of a tree one by one, depth-first, each directory before its contents.
class FilesystemReader {
 public:
  virtual ~FilesystemReader() = default;
  // The next node; nothing once the tree is exhausted (again on every later call). An error
  // ends the walk for the caller. Called from one thread at a time.
  virtual Result<std::optional<File>> Next() = 0;
};

// Creates archived nodes under some root. Node names are archive-relative ("." is the root).
// Each operation returns the first failure; nothing is rolled back.
//
// A writer may hold back what it cannot apply before a node is complete: a directory's mode and
// times wait until its contents are written. Finish ends a complete archive and applies whatever
// is still held back; a writer dropped without Finish leaves the directories still open as they
// were left (an extraction that failed did not make them complete).
class FilesystemWriter {
 public:
  virtual ~FilesystemWriter() = default;
  virtual Result<void> CreateDevice(const NodeDevice& n) = 0;
  virtual Result<void> CreateDir(const NodeDirectory& n) = 0;
  // Reads `n.Data` to its end.
  virtual Result<void> CreateFile(const NodeFile& n) = 0;
  virtual Result<void> CreateSymlink(const NodeSymlink& n) = 0;
  // Called once after the last node of a complete archive.
  virtual Result<void> Finish() = 0;
};

// A FilesystemReader with room for one node put back: Next returns that node first. The slot
// holds one node; putting back a second before the first was taken again is a caller error.
// Does not own the wrapped reader, which must outlive it.
class fsBufReader : public FilesystemReader {
 public:
  explicit fsBufReader(FilesystemReader& reader) : reader_(reader) {}
  Result<std::optional<File>> Next() override;
  void Buffer(File file);

 private:
  FilesystemReader& reader_;
  std::optional<File> buffered_;
};

}  // namespace qel::castore
