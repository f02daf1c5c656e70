/*
 * Describes local nodes from lstat and readlink, compares a described node with a version's node,
 * and words the differences for printing. WalkTree passes the status it took to the visitor, which
 * can feed it to DescribeLocalNode and the result to CompareNodes without a second lstat.
 * CompareNodes returns aspect bits, which DifferenceLine turns into text. WalkOrderLess works on
 * the names alone and does not touch the disk.
 */
#include "qel/castore/fs/tree_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "qel/base/core/path.hpp"
#include "qel/castore/fs/localfs_internal.hpp"

namespace qel::castore {
namespace {

constexpr uint32_t kModeBits =
    NodeMode::kPerm | NodeMode::kSetuid | NodeMode::kSetgid | NodeMode::kSticky;

bool IsEpoch(Time t) { return t.time_since_epoch().count() == 0; }

bool NeedsQuoting(std::string_view name) {
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for less than
    // 0x20; the cast keeps UTF-8 names unquoted.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return true;
    }
  }
  return false;
}

// The next element of a relative name from `pos` on, moving `pos` past it and its separator.
std::string_view NextElement(std::string_view name, size_t& pos) {
  const size_t slash = name.find('/', pos);
  const size_t end = slash == std::string_view::npos ? name.size() : slash;
  std::string_view element = name.substr(pos, end - pos);
  pos = slash == std::string_view::npos ? name.size() : slash + 1;
  return element;
}

// `dir_name` is empty only for the root's own entries, so `reserved` is skipped there while a
// deeper entry of the same name is still visited.
Result<void> WalkBelow(const std::string& dir_path, const std::string& dir_name,
                       std::string_view reserved, const TreeVisitor& visit) {
  QEL_TRY_ASSIGN(std::vector<std::string> names, localfs_internal::ReadDirNames(dir_path));
  for (const std::string& element : names) {
    if (dir_name.empty() && element == reserved) {
      continue;
    }
    const std::string path = dir_path == "/" ? "/" + element : dir_path + "/" + element;
    const std::string name = dir_name.empty() ? element : dir_name + "/" + element;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return localfs_internal::ErrnoError("lstat", path, errno);
    }
    // The visit comes before the descent, so a directory precedes its contents. The status comes
    // from lstat, so a link to a directory is not entered even when `visit` returns true.
    QEL_TRY_ASSIGN(bool descend, visit(name, path, st));
    if (descend && S_ISDIR(st.st_mode)) {
      QEL_TRY(WalkBelow(path, name, reserved, visit));
    }
  }
  return {};
}

}  // namespace

unsigned CompareNodes(const TreeNode& version, const TreeNode& local) {
  if (version.Mode.Type() != local.Mode.Type()) {
    return kDiffType;
  }
  const bool mode_differs = (version.Mode.bits & kModeBits) != (local.Mode.bits & kModeBits);
  unsigned aspects = 0;
  // Directories return before the epoch test below, so their mode is compared whatever time the
  // version holds.
  if (version.Mode.IsDir()) {
    return mode_differs ? kDiffMode : 0;
  }
  if (version.Mode.IsSymlink()) {
    return version.Target != local.Target ? kDiffTarget : 0;
  }
  if (version.Mode.IsRegular() && version.Size != local.Size) {
    aspects |= kDiffContent;
  }
  if (version.Mode.IsDevice() && (version.Major != local.Major || version.Minor != local.Minor)) {
    aspects |= kDiffDevice;
  }
  // A node archived with the epoch as its time gets neither mode nor time from a download.
  if (!IsEpoch(version.MTime)) {
    if (mode_differs) {
      aspects |= kDiffMode;
    }
    if (version.MTime != local.MTime) {
      aspects |= kDiffMTime;
    }
  }
  return aspects;
}

std::string PrintableName(std::string_view name) {
  return NeedsQuoting(name) ? QuoteName(name) : std::string(name);
}

std::string DifferenceLine(const Difference& d) {
  const std::string name = PrintableName(d.Name);
  switch (d.What) {
    case Difference::Kind::Missing:
      return "missing " + name;
    case Difference::Kind::Extra:
      return "extra " + name;
    case Difference::Kind::Changed:
      break;
  }
  static constexpr std::pair<unsigned, const char*> kAspects[] = {
      {kDiffType, "type"},   {kDiffContent, "content"},    {kDiffMode, "mode"},
      {kDiffMTime, "mtime"}, {kDiffTarget, "link target"}, {kDiffDevice, "device"},
  };
  std::string aspects;
  for (const auto& [bit, text] : kAspects) {
    if ((d.Aspects & bit) != 0) {
      aspects += aspects.empty() ? "" : ", ";
      aspects += text;
    }
  }
  return "changed " + name + " (" + aspects + ")";
}

// Equal names give false in both directions, "." with itself included, as a strict ordering for
// sorting requires.
bool WalkOrderLess(std::string_view a, std::string_view b) {
  if (a == ".") {
    return b != ".";
  }
  if (b == ".") {
    return false;
  }
  size_t pa = 0;
  size_t pb = 0;
  // Comparing element by element differs from comparing whole strings: "a/b" comes before "a-b"
  // because "a" is less than "a-b", although '-' sorts below '/'.
  while (pa < a.size() && pb < b.size()) {
    std::string_view ea = NextElement(a, pa);
    std::string_view eb = NextElement(b, pb);
    if (ea != eb) {
      return ea < eb;
    }
  }
  // One is a prefix of the other: the directory comes first.
  return pa >= a.size() && pb < b.size();
}

Result<TreeNode> DescribeLocalNode(const std::string& path, const std::string& name,
                                   const struct stat& st) {
  TreeNode node;
  node.Name = name;
  node.Mode = StatModeToFilemode(st.st_mode);
  node.MTime = TimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) {
    node.Size = static_cast<uint64_t>(st.st_size);
  }
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    // The layout the archiver writes: 12 bits of major, 20 bits of minor.
    const auto rdev = static_cast<uint64_t>(st.st_rdev);
    // The minor number is split around the major: for `rdev` 0x100803 the major is 8, and the
    // minor joins the low byte 0x03 with 0x100 from the upper bits, giving 0x103, or 259.
    node.Major = (rdev >> 8) & 0xfff;
    node.Minor = (rdev & 0xff) | ((rdev >> 12) & 0xfff00);
  }
  if (S_ISLNK(st.st_mode)) {
    // readlink cuts a long target short without an error, so only a result shorter than the buffer
    // is known to be whole; hence the spare byte and the doubling. A link reported as 10 bytes
    // that has since grown to 30 is read with 11, 22 and then 44 bytes. A reported size of 0
    // starts at 256.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) {
        return localfs_internal::ErrnoError("readlink", path, errno);
      }
      if (static_cast<size_t>(n) < buf.size()) {
        node.Target.assign(buf.data(), static_cast<size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
  }
  return node;
}

Result<TreeNode> DescribeLocalNode(const std::string& path, const std::string& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return localfs_internal::ErrnoError("lstat", path, errno);
  }
  return DescribeLocalNode(path, name, st);
}

Result<void> WalkTree(const std::string& root, std::string_view reserved,
                      const TreeVisitor& visit) {
  return WalkBelow(CleanPath(root), "", reserved, visit);
}

}  // namespace qel::castore
