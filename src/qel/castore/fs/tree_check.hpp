#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qel/base/core/error.hpp"
#include "qel/castore/format/types.hpp"

// Comparing what a version holds with what a local directory holds, as far as a download
// restores it, and walking a local directory for that purpose.
namespace qel::castore {

// One node as far as a download restores it: its kind, mode, time, size or link target or device
// numbers. `Name` is relative to the tree's root, "/"-separated; the root is ".".
struct TreeNode {
  std::string Name;
  NodeMode Mode;
  Time MTime;
  uint64_t Size = 0;   // regular files
  std::string Target;  // symbolic links
  uint64_t Major = 0;  // devices
  uint64_t Minor = 0;
};

// The aspects of a node that can differ, as bits of Difference::Aspects.
inline constexpr unsigned kDiffType = 1u << 0;     // another kind of node (file, directory, ...)
inline constexpr unsigned kDiffContent = 1u << 1;  // a regular file's bytes (or only its length)
inline constexpr unsigned kDiffMode = 1u << 2;     // permission, setuid, setgid or sticky bits
inline constexpr unsigned kDiffMTime = 1u << 3;    // modification time
inline constexpr unsigned kDiffTarget = 1u << 4;   // a symbolic link's target
inline constexpr unsigned kDiffDevice = 1u << 5;   // a device's major or minor number

// One path where a local tree differs from a version.
struct Difference {
  enum class Kind { Changed, Missing, Extra };
  Kind What = Kind::Changed;
  std::string Name;      // relative, as TreeNode::Name
  unsigned Aspects = 0;  // kDiff... bits; only for Changed
  friend bool operator==(const Difference&, const Difference&) = default;
};

// The aspects in which `local` differs from `version` (0 when they agree), judged by what a
// download restores:
//  - a different kind is kDiffType alone, nothing else is compared;
//  - directories: mode only. Their times are not compared: creating or removing any entry
//    changes them, and the entries are compared themselves;
//  - regular files: length (kDiffContent); mode and time unless the version's time is the epoch,
//    for which a download restores neither. Bytes are compared elsewhere;
//  - symbolic links: target only (a download sets neither a link's mode nor its times);
//  - devices: major and minor numbers; mode and time unless the version's time is the epoch.
unsigned CompareNodes(const TreeNode& version, const TreeNode& local);

// The line that reports `d`: "changed <name> (<aspects>)", with the aspects among "type",
// "content", "mode", "mtime", "link target", "device" in that order and separated by ", ";
// "missing <name>"; "extra <name>". The name is printed by PrintableName.
std::string DifferenceLine(const Difference& d);

// `name` as it is, or quoted by QuoteName when it holds a control byte, so that one name is
// always printed on one line.
std::string PrintableName(std::string_view name);

// Whether relative name `a` comes before `b` in a walk (and an archive): element by element,
// each in byte-wise order, a directory before what it holds; "." first.
bool WalkOrderLess(std::string_view a, std::string_view b);

// The node at `path` as lstat and readlink describe it, named `name`. Errors: "lstat <path>:
// <reason>", "readlink <path>: <reason>".
Result<TreeNode> DescribeLocalNode(const std::string& path, const std::string& name);
// The same from a status already taken (links are read).
Result<TreeNode> DescribeLocalNode(const std::string& path, const std::string& name,
                                   const struct stat& st);

// Visits every node below `root` (not `root` itself) depth-first, each directory's entries in
// byte-wise order and before their contents, never following a symbolic link and leaving out the
// top-level name `reserved` with everything below it. `visit` gets the relative name, the full
// path and the status; it returns whether to descend into a directory, or an error that ends the
// walk. Errors: "lstat <path>: <reason>", "open <path>: <reason>" for a directory that cannot be
// listed, and `visit`'s.
using TreeVisitor = std::function<Result<bool>(const std::string& name, const std::string& path,
                                               const struct stat& st)>;
Result<void> WalkTree(const std::string& root, std::string_view reserved, const TreeVisitor& visit);

}  // namespace qel::castore
