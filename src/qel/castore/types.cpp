/*
 * Translates between the octal st_mode layout of Unix stat and the NodeMode bit set, and turns
 * Unix seconds plus nanoseconds into a Time. Both mode functions work in three steps: copy the
 * permission bits, map the file type through a switch, then carry setuid, setgid and sticky over
 * one by one. No state is kept between calls.
 */
#include "qel/castore/types.hpp"

namespace qel::castore {

namespace {

constexpr uint32_t kStatTypeMask = 0170000;
constexpr uint32_t kStatNamedPipe = 0010000;
constexpr uint32_t kStatCharDevice = 0020000;
constexpr uint32_t kStatDir = 0040000;
constexpr uint32_t kStatBlockDevice = 0060000;
constexpr uint32_t kStatRegular = 0100000;
constexpr uint32_t kStatSymlink = 0120000;
constexpr uint32_t kStatSocket = 0140000;
constexpr uint32_t kStatSetuid = 04000;
constexpr uint32_t kStatSetgid = 02000;
constexpr uint32_t kStatSticky = 01000;

}  // namespace

uint32_t FilemodeToStatMode(NodeMode mode) {
  uint32_t out = mode.Perm();
  switch (mode.Type()) {
    case NodeMode::kSocket:
      out |= kStatSocket;
      break;
    case NodeMode::kNamedPipe:
      out |= kStatNamedPipe;
      break;
    case NodeMode::kDevice:
      out |= kStatBlockDevice;
      break;
    // A character device carries both bits, so it needs its own case; kDevice alone means a block
    // device.
    case NodeMode::kDevice | NodeMode::kCharDevice:
      out |= kStatCharDevice;
      break;
    case NodeMode::kSymlink:
      out |= kStatSymlink;
      break;
    case NodeMode::kDir:
      out |= kStatDir;
      break;
    // No type bits means a regular file; a type combination not listed above ends up here as well.
    default:
      out |= kStatRegular;
      break;
  }
  if ((mode.bits & NodeMode::kSetuid) != 0) {
    out |= kStatSetuid;
  }
  if ((mode.bits & NodeMode::kSetgid) != 0) {
    out |= kStatSetgid;
  }
  if ((mode.bits & NodeMode::kSticky) != 0) {
    out |= kStatSticky;
  }
  return out;
}

NodeMode StatModeToFilemode(uint64_t mode) {
  uint32_t out = static_cast<uint32_t>(mode) & NodeMode::kPerm;
  switch (static_cast<uint32_t>(mode) & kStatTypeMask) {
    case kStatNamedPipe:
      out |= NodeMode::kNamedPipe;
      break;
    case kStatCharDevice:
      out |= NodeMode::kDevice | NodeMode::kCharDevice;
      break;
    case kStatDir:
      out |= NodeMode::kDir;
      break;
    case kStatBlockDevice:
      out |= NodeMode::kDevice;
      break;
    case kStatSymlink:
      out |= NodeMode::kSymlink;
      break;
    case kStatSocket:
      out |= NodeMode::kSocket;
      break;
    // Regular files and unrecognised types add no type bit, so 0100644 becomes just 0644.
    default:
      break;
  }
  if ((mode & kStatSetuid) != 0) {
    out |= NodeMode::kSetuid;
  }
  if ((mode & kStatSetgid) != 0) {
    out |= NodeMode::kSetgid;
  }
  if ((mode & kStatSticky) != 0) {
    out |= NodeMode::kSticky;
  }
  return NodeMode(out);
}

Time TimeFromUnix(int64_t seconds, int64_t nanos) {
  // Unsigned arithmetic wraps instead of overflowing, as the archive word does.
  uint64_t word = static_cast<uint64_t>(seconds) * 1000000000u + static_cast<uint64_t>(nanos);
  // Half a second before the epoch, given as (-1, 500000000), makes the word 2^64 - 500000000, the
  // wrapped form of -500000000.
  return TimeFromWord(word);
}

}  // namespace qel::castore
