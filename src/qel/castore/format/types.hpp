#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/core/io.hpp"

namespace qel::castore {

// A node's type and permission bits in this system's own 32-bit layout (not a POSIX st_mode;
// FilemodeToStatMode and StatModeToFilemode convert). A value with no type bit is a regular file.
struct NodeMode {
  static constexpr uint32_t kPerm = 0777;
  static constexpr uint32_t kIrregular = 1u << 19;
  static constexpr uint32_t kSticky = 1u << 20;
  static constexpr uint32_t kCharDevice = 1u << 21;  // always together with kDevice
  static constexpr uint32_t kSetgid = 1u << 22;
  static constexpr uint32_t kSetuid = 1u << 23;
  static constexpr uint32_t kSocket = 1u << 24;
  static constexpr uint32_t kNamedPipe = 1u << 25;
  static constexpr uint32_t kDevice = 1u << 26;
  static constexpr uint32_t kSymlink = 1u << 27;
  static constexpr uint32_t kDir = 1u << 31;
  static constexpr uint32_t kType =
      kDir | kSymlink | kDevice | kNamedPipe | kSocket | kCharDevice | kIrregular;
  static_assert(kType == 0x8F280000);

  uint32_t bits = 0;

  constexpr NodeMode() = default;
  constexpr explicit NodeMode(uint32_t b) : bits(b) {}

  constexpr uint32_t Perm() const { return bits & kPerm; }
  constexpr uint32_t Type() const { return bits & kType; }
  constexpr bool IsDir() const { return (bits & kDir) != 0; }
  constexpr bool IsRegular() const { return Type() == 0; }
  constexpr bool IsSymlink() const { return (bits & kSymlink) != 0; }
  constexpr bool IsDevice() const { return (bits & kDevice) != 0; }

  friend constexpr bool operator==(NodeMode, NodeMode) = default;
};

// POSIX st_mode of a NodeMode: the file type from the type bits taken together (any
// combination other than the listed ones is a regular file), plus setuid, setgid, sticky and
// the permission bits.
uint32_t FilemodeToStatMode(NodeMode mode);
// NodeMode of a POSIX st_mode; unknown file types become regular files and bits above the
// type field are ignored.
NodeMode StatModeToFilemode(uint64_t mode);

// A point in time with nanosecond resolution; archives carry it as a signed 64-bit count of
// nanoseconds since the Unix epoch, so the representable range is about 1678 to 2262.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The time `seconds` + `nanos` after the epoch, computed as the archive word is: seconds ×
// 1,000,000,000 + nanoseconds, wrapped to 64 bits (times outside the range above wrap).
Time TimeFromUnix(int64_t seconds, int64_t nanos);
// The archive's time word: nanoseconds since the epoch, two's complement before 1970.
inline uint64_t TimeToWord(Time t) { return static_cast<uint64_t>(t.time_since_epoch().count()); }
inline Time TimeFromWord(uint64_t word) {
  return Time(std::chrono::nanoseconds(static_cast<int64_t>(word)));
}

// Extended attributes: name to value, both arbitrary bytes, ordered byte-wise by name.
using Xattrs = std::map<std::string, std::string>;

// A name taken from an archive, made safe to print in an error: in single quotes, with a quote,
// a backslash and every control byte escaped (\', \\, \n, \t, \r, else \xNN), and cut to
// kQuotedNameMax bytes of the name followed by "..." when longer. An archive's names are not to
// be trusted: one could otherwise rewrite the terminal line or flood the output.
std::string QuoteName(std::string_view name);
inline constexpr size_t kQuotedNameMax = 200;

// The nodes an ArchiveDecoder yields. `Name` is the path relative to the archive root with "/"
// separators and no "." or ".." elements; the root itself is ".". `Xattrs` is absent when the
// node had no extended attributes.

// A regular file. `Data` yields exactly `Size` bytes read directly from the archive stream; it
// is owned by the decoder and valid only until the decoder's next `Next` call. Reading it fails
// with "unexpected EOF" when the stream ends before `Size` bytes.
struct NodeFile {
  int64_t UID = 0;
  int64_t GID = 0;
  NodeMode Mode;
  std::string Name;
  Time MTime;
  std::optional<castore::Xattrs> Xattrs;
  uint64_t Size = 0;
  ByteSource* Data = nullptr;
};

// A directory; the nodes that follow it, until its end, are its contents.
struct NodeDirectory {
  std::string Name;
  int64_t UID = 0;
  int64_t GID = 0;
  NodeMode Mode;
  Time MTime;
  std::optional<castore::Xattrs> Xattrs;
};

struct NodeSymlink {
  std::string Name;
  int64_t UID = 0;
  int64_t GID = 0;
  NodeMode Mode;
  Time MTime;
  std::optional<castore::Xattrs> Xattrs;
  std::string Target;
};

// A block or character device (told apart by `Mode`).
struct NodeDevice {
  std::string Name;
  int64_t UID = 0;
  int64_t GID = 0;
  NodeMode Mode;
  uint64_t Major = 0;
  uint64_t Minor = 0;
  std::optional<castore::Xattrs> Xattrs;
  Time MTime;
};

using Node = std::variant<NodeDirectory, NodeFile, NodeSymlink, NodeDevice>;

}  // namespace qel::castore
