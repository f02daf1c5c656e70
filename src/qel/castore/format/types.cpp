/*
 * Converts between archive values and the program's own forms: mode bits in both directions,
 * seconds and nanoseconds into a Time, and raw names into printable text. Both mode conversions
 * walk the same two tables, so a type or special bit added there takes effect both ways.
 */
#include "qel/castore/format/types.hpp"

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

struct BitPair {
  uint32_t node;  // in NodeMode's layout
  uint32_t stat;  // in st_mode's layout
};

// Node types and their st_mode type; a regular file, the fallback both ways, is not listed.
constexpr BitPair kTypes[] = {
    {NodeMode::kSocket, kStatSocket},
    {NodeMode::kNamedPipe, kStatNamedPipe},
    {NodeMode::kDevice, kStatBlockDevice},
    {NodeMode::kDevice | NodeMode::kCharDevice, kStatCharDevice},
    {NodeMode::kSymlink, kStatSymlink},
    {NodeMode::kDir, kStatDir},
};

// Bits that stand for themselves in both layouts.
constexpr BitPair kSpecial[] = {
    {NodeMode::kSetuid, kStatSetuid},
    {NodeMode::kSetgid, kStatSetgid},
    {NodeMode::kSticky, kStatSticky},
};

}  // namespace

uint32_t FilemodeToStatMode(NodeMode mode) {
  uint32_t out = mode.Perm() | kStatRegular;
  // Compares the whole type field, not single bits, because a character device also carries
  // kDevice. A bit test would match the block device entry first.
  for (const BitPair& t : kTypes) {
    if (mode.Type() == t.node) {
      out = mode.Perm() | t.stat;
      break;
    }
  }
  for (const BitPair& b : kSpecial) {
    if ((mode.bits & b.node) != 0) {
      out |= b.stat;
    }
  }
  return out;
}

NodeMode StatModeToFilemode(uint64_t mode) {
  const auto m = static_cast<uint32_t>(mode);
  uint32_t out = m & NodeMode::kPerm;
  for (const BitPair& t : kTypes) {
    // The st_mode types share bits, so the masked field is compared whole. For example, 0100755
    // matches no entry and becomes plain 0755, a regular file.
    if ((m & kStatTypeMask) == t.stat) {
      out |= t.node;
      break;
    }
  }
  for (const BitPair& b : kSpecial) {
    if ((m & b.stat) != 0) {
      out |= b.node;
    }
  }
  return NodeMode(out);
}

// For example, -1 second and 500,000,000 nanoseconds give the word 2^64 - 500,000,000, which is
// read back as half a second before the epoch.
Time TimeFromUnix(int64_t seconds, int64_t nanos) {
  // Unsigned arithmetic wraps instead of overflowing, as the archive word does.
  uint64_t word = static_cast<uint64_t>(seconds) * 1000000000u + static_cast<uint64_t>(nanos);
  return TimeFromWord(word);
}

std::string QuoteName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = name.size() > kQuotedNameMax;
  if (cut) {
    // Cut before escaping, so the limit counts name bytes: 200 control bytes can still grow to 800
    // characters plus quotes and dots.
    name = name.substr(0, kQuotedNameMax);
  }
  std::string out = "'";
  for (char c : name) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative, pass the
    // control test and index kHex out of range. They are copied unchanged.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  if (cut) {
    out += "...";
  }
  return out;
}

}  // namespace qel::castore
