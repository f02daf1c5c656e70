/*
 * Turns rounds of index records into checksummed blocks and reads them back, telling a round cut
 * short by a crash from damage. On the writing side, BlockWriter collects records in memory and
 * Finish fills in the header, after which WriteAllAt can put the block on disk. On the reading
 * side, ScanPack walks the blocks with ReadBlock, which checks and parses each one, and falls back
 * on DataEnd and FindBlockAfter where a block fails; Apply then replays records into an index.
 * Flushing is left to the caller. The reads and writes of file bytes are positional, so none
 * depends on the descriptor's own offset.
 */
#include "server/pack_format.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

#include "qel/base/core/endian.hpp"
#include "qel/base/core/io.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qel::server::pack {
namespace {

namespace fs = std::filesystem;

// Works a byte at a time through a table built on first use, and gives the same result as the
// SSE4.2 code, so files can move between machines. The inversion at the end is undone by the one
// at the start of the next call, which lets a checksum be continued over several pieces; no bytes
// leave `crc` unchanged.
uint32_t Crc32cPortable(uint32_t crc, const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      }
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(uint32_t crc, const uint8_t* data,
                                                       size_t size) {
  uint64_t c = ~crc & 0xFFFFFFFFu;
  for (; size >= 8; data += 8, size -= 8) {
    // The copy allows `data` to have any alignment. On x86 the word loads low byte first, so one
    // step equals eight byte steps; the loop below takes the last 0 to 7 bytes.
    uint64_t word;
    std::memcpy(&word, data, 8);
    c = _mm_crc32_u64(c, word);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; size > 0; ++data, --size) {
    c32 = _mm_crc32_u8(c32, *data);
  }
  return ~c32;
}

// Three streams side by side, continuing `crcs`: one alone waits on each step. `size` is a
// multiple of 8.
__attribute__((target("sse4.2"))) void Crc32cThreeSse42(const uint8_t* a, const uint8_t* b,
                                                        const uint8_t* c, size_t size,
                                                        uint32_t crcs[3]) {
  uint64_t ca = ~crcs[0] & 0xFFFFFFFFu, cb = ~crcs[1] & 0xFFFFFFFFu, cc = ~crcs[2] & 0xFFFFFFFFu;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t wa, wb, wc;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wb, b + i, 8);
    std::memcpy(&wc, c + i, 8);
    ca = _mm_crc32_u64(ca, wa);
    cb = _mm_crc32_u64(cb, wb);
    cc = _mm_crc32_u64(cc, wc);
  }
  crcs[0] = ~static_cast<uint32_t>(ca);
  crcs[1] = ~static_cast<uint32_t>(cb);
  crcs[2] = ~static_cast<uint32_t>(cc);
}
#endif

// Updates each of the three checksums over its own `size` bytes. The SSE4.2 path handles whole
// 8-byte words only and would silently leave out a remainder, so callers must pass a multiple of
// 8.
void Crc32cThree(const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t size,
                 uint32_t crcs[3]) {
#if defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) {
    Crc32cThreeSse42(a, b, c, size, crcs);
    return;
  }
#endif
  crcs[0] = Crc32cPortable(crcs[0], a, size);
  crcs[1] = Crc32cPortable(crcs[1], b, size);
  crcs[2] = Crc32cPortable(crcs[2], c, size);
}

// The length of each of an object's first two thirds, a multiple of 8; the last third takes the
// bytes that are left.
uint64_t ThirdOf(uint64_t size) { return (size / 3) & ~uint64_t{7}; }

// Writes the three checksums as 12 little-endian bytes and takes the CRC-32C of those, so the
// result depends on their order and is the same on every machine. With so few bytes the portable
// code is enough.
uint32_t Fold(const uint32_t crcs[3]) {
  uint8_t folded[12];
  for (int i = 0; i < 3; ++i) {
    PutU32LE(folded + 4 * i, crcs[i]);
  }
  return Crc32cPortable(0, folded, sizeof folded);
}

// Calls `each` with the bytes of [from, limit) of `fd` that may not be zero, a piece at a time
// with `overlap` bytes of the next piece appended; holes are skipped where the file system
// tells where they are.
Result<void> ForEachDataPiece(int fd, uint64_t from, uint64_t limit, size_t overlap,
                              const std::function<Result<bool>(uint64_t, ByteSpan)>& each) {
  constexpr size_t kPiece = size_t{1} << 20;
  // The extra room lets a caller see a pattern that starts in one piece and ends in the next.
  std::vector<uint8_t> buffer(kPiece + overlap);
  uint64_t at = from;
  while (at < limit) {
    uint64_t data_end = limit;
    // Where the file system cannot report holes the call fails with something other than ENXIO;
    // `data_end` then stays at `limit` and the whole range is read as data.
    off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      return {};  // nothing but a hole up to the end of the file
    }
    if (data >= 0) {
      // The next data may lie at or past `limit`; the inner loop then does not run and the outer
      // one ends.
      at = static_cast<uint64_t>(data);
      if (off_t hole = ::lseek(fd, data, SEEK_HOLE); hole >= 0) {
        data_end = std::min(limit, static_cast<uint64_t>(hole));
      }
    }
    for (; at < data_end;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, data_end - at));
      // The overlap can reach past `limit`, so a callback that asks for one must check positions
      // against the limit itself.
      QEL_TRY_ASSIGN(size_t got, ReadAt(fd, buffer.data(), want + overlap, at));
      if (got == 0) {
        return {};
      }
      QEL_TRY_ASSIGN(bool more, each(at, ByteSpan(buffer.data(), got)));
      if (!more) {
        return {};
      }
      // Moves on by the piece without its overlap, so the overlapping bytes are read again at the
      // front of the next piece. After a short read at the end of the file, the next read returns
      // 0 and ends the walk.
      at += std::min<uint64_t>(want, got);
    }
  }
  return {};
}

}  // namespace

// Eight digits is the least width, not a cap: 7 gives "00000007.pack", while 100000000 gives nine
// digits.
std::string PackFileName(uint64_t number) { return fmt::format("{:08}.pack", number); }

Result<std::vector<uint64_t>> NumberedFiles(const fs::path& dir, std::string_view suffix) {
  std::vector<uint64_t> numbers;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string file = it->path().filename().string();
    uint64_t number = 0;
    const char* end = file.data() + file.size() - suffix.size();
    // The number must take up everything before the suffix: parsing "12a.pack" stops at the "a",
    // short of `end`, so the file is passed over. Leading zeros are not required.
    if (file.size() > suffix.size() && file.ends_with(suffix) &&
        std::from_chars(file.data(), end, number).ptr == end) {
      numbers.push_back(number);
    }
  }
  if (ec) {
    return Errorf("listing {}: {}", dir.string(), ec.message());
  }
  // Directory order is arbitrary, and sorting by name would put "100000000.pack" before
  // "99999999.pack".
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) {
    return Crc32cSse42(crc, data, size);
  }
#endif
  return Crc32cPortable(crc, data, size);
}

// For 100 bytes ThirdOf gives 32 (33 rounded down to a multiple of 8): the streams cover bytes
// 0-31, 32-63 and 64-95, and the third is then continued over the last 4. Below 24 bytes the
// thirds are empty and the third stream takes everything. ObjectChecksumAt must split in exactly
// the same way, or objects would fail their recorded checksums.
uint32_t ObjectChecksum(ByteSpan data) {
  const size_t third = static_cast<size_t>(ThirdOf(data.size()));
  const uint8_t* p = data.data();
  uint32_t crcs[3] = {0, 0, 0};
  Crc32cThree(p, p + third, p + 2 * third, third, crcs);
  crcs[2] = Crc32c(crcs[2], p + 3 * third, data.size() - 3 * third);
  return Fold(crcs);
}

Result<std::optional<uint32_t>> ObjectChecksumAt(int fd, uint64_t offset, uint64_t size) {
  // Every reply is checked this way: the buffer is the thread's own and never filled with zeros
  // first, and an object of up to three pieces (any chunk) is read with one call.
  constexpr size_t kPiece = size_t{256} << 10;
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[3 * kPiece]);
  if (size <= 3 * kPiece) {
    const auto n = static_cast<size_t>(size);
    QEL_TRY_ASSIGN(size_t got, ReadAt(fd, buffer.get(), n, offset));
    if (got < n) {
      return std::nullopt;
    }
    return ObjectChecksum(ByteSpan(buffer.get(), n));
  }
  // The split comes from the full size, not from the pieces read. For 1,000,000 bytes a third is
  // 333,328: the loop runs with 262,144 and then 71,184 bytes of each third, and 16 bytes are left
  // for the tail.
  const uint64_t third = ThirdOf(size);
  uint8_t* parts[3] = {buffer.get(), buffer.get() + kPiece, buffer.get() + 2 * kPiece};
  uint32_t crcs[3] = {0, 0, 0};
  for (uint64_t done = 0; done < third;) {
    // Both kPiece and `third` are multiples of 8, so `n` is one too, as Crc32cThree needs.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, third - done));
    for (int i = 0; i < 3; ++i) {
      QEL_TRY_ASSIGN(size_t got,
                     ReadAt(fd, parts[i], n, offset + static_cast<uint64_t>(i) * third + done));
      if (got < n) {
        return std::nullopt;
      }
    }
    Crc32cThree(parts[0], parts[1], parts[2], n, crcs);
    done += n;
  }
  // What is left after three equal thirds belongs to the third stream and is at most 23 bytes.
  for (uint64_t done = 3 * third; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(3 * kPiece, size - done));
    QEL_TRY_ASSIGN(size_t got, ReadAt(fd, buffer.get(), n, offset + done));
    if (got < n) {
      return std::nullopt;
    }
    crcs[2] = Crc32c(crcs[2], buffer.get(), n);
    done += n;
  }
  return Fold(crcs);
}

// Room for the header is set aside at the front, because length and checksum are known only once
// all records are in. size() therefore counts these 24 bytes from the start.
BlockWriter::BlockWriter(uint64_t sequence, uint32_t flags)
    : bytes_(kBlockHeader, '\0'), sequence_(sequence), flags_(flags) {}

// The `checksum` argument alone decides the record kind; the `checked` and `checksum` fields of
// `at` are not looked at. A checked put of "ab" takes 3 + 2 + 28 = 33 bytes, an unchecked one 29.
// ParseRecord reads the same layout, so the two must change together.
void BlockWriter::Put(std::string_view name, const Location& at, std::optional<uint32_t> checksum) {
  Name(checksum ? kPut : kPutUnchecked, name);
  U64(at.pack);
  U64(at.offset);
  U64(at.size);
  if (checksum) {
    uint8_t b[4];
    PutU32LE(b, *checksum);
    bytes_.append(reinterpret_cast<const char*>(b), 4);
  }
}

void BlockWriter::Remove(std::string_view name) { Name(kRemove, name); }

void BlockWriter::Void(std::string_view name, uint64_t pack, uint64_t offset) {
  Name(kVoid, name);
  U64(pack);
  U64(offset);
}

void BlockWriter::Torn(uint64_t offset) {
  Name(kTorn, "");
  U64(offset);
}

// Fills in the header in place and returns a view of the writer's own buffer, so the writer must
// outlive its use and take no more records meanwhile.
ByteSpan BlockWriter::Finish() {
  auto* p = reinterpret_cast<uint8_t*>(bytes_.data());
  PutU32LE(p, kBlockMagic);
  PutU32LE(p + 4, flags_);
  PutU32LE(p + 8, static_cast<uint32_t>(bytes_.size() - kBlockHeader));
  PutU64LE(p + 16, sequence_);
  // Comes last because the checksum covers the flags, length and sequence written above.
  PutU32LE(p + 12, BlockChecksum(p, bytes_.size()));
  return ByteSpan(p, bytes_.size());
}

// Covers bytes 4 to 11 and everything from 16 on, stepping over the magic, which ReadBlock
// compares by itself, and the checksum field at 12. `size` must be at least 16, or the subtraction
// wraps.
uint32_t BlockWriter::BlockChecksum(const uint8_t* block, size_t size) {
  return Crc32c(Crc32c(0, block + 4, 8), block + 16, size - 16);
}

// The length goes out in two bytes, low one first: 300 becomes 0x2C 0x01. A name longer than
// kMaxName would have its length cut but its bytes appended in full, making the rest of the block
// unreadable, so callers must keep to the limit.
void BlockWriter::Name(RecordKind kind, std::string_view name) {
  bytes_.push_back(static_cast<char>(kind));
  auto n = static_cast<uint16_t>(name.size());
  bytes_.push_back(static_cast<char>(n & 0xFF));
  bytes_.push_back(static_cast<char>(n >> 8));
  bytes_.append(name);
}

void BlockWriter::U64(uint64_t v) {
  uint8_t b[8];
  PutU64LE(b, v);
  bytes_.append(reinterpret_cast<const char*>(b), 8);
}

namespace {

// Parses one record at `p`; nullptr when it does not parse, else the position after it.
const uint8_t* ParseRecord(const uint8_t* p, const uint8_t* end, uint64_t sequence, Record& r) {
  // Three bytes are the kind and the name length, the least any record has. Each length below is
  // compared with the bytes left before anything is read.
  if (end - p < 3) {
    return nullptr;
  }
  uint8_t kind = p[0];
  size_t n = static_cast<size_t>(p[1]) | static_cast<size_t>(p[2]) << 8;
  p += 3;
  if (static_cast<size_t>(end - p) < n) {
    return nullptr;
  }
  r.name.assign(reinterpret_cast<const char*>(p), n);
  p += n;
  auto need = [&](size_t bytes) { return static_cast<size_t>(end - p) >= bytes; };
  // Starting from an empty location leaves the fields a kind does not carry at zero, and `checked`
  // false for kPutUnchecked.
  r.at = Location{};
  r.at.sequence = sequence;
  switch (kind) {
    case kPut:
    case kPutUnchecked: {
      size_t size = kind == kPut ? 28 : 24;
      if (!need(size)) {
        return nullptr;
      }
      r.at.pack = GetU64LE(p);
      r.at.offset = GetU64LE(p + 8);
      r.at.size = GetU64LE(p + 16);
      if (kind == kPut) {
        r.at.checksum = GetU32LE(p + 24);
        r.at.checked = true;
      }
      p += size;
      break;
    }
    case kRemove:
      break;
    case kVoid:
      if (!need(16)) {
        return nullptr;
      }
      r.at.pack = GetU64LE(p);
      r.at.offset = GetU64LE(p + 8);
      p += 16;
      break;
    case kTorn:
      if (n != 0 || !need(8)) {
        return nullptr;
      }
      r.at.offset = GetU64LE(p);
      p += 8;
      break;
    default:
      // An unknown kind has no known length, so the start of the next record cannot be found
      // either.
      return nullptr;
  }
  r.kind = static_cast<RecordKind>(kind);
  return p;
}

}  // namespace

namespace {

// The records of `body` up to the first that does not parse; `whole` tells whether all did.
std::vector<Record> ParseRecords(const uint8_t* body, size_t size, uint64_t sequence, bool& whole) {
  std::vector<Record> records;
  const uint8_t* end = body + size;
  whole = true;
  // Each parsed record takes at least 3 bytes, so the loop ends. An empty body counts as whole
  // with no records, as in a seal that has nothing to void or skip.
  for (const uint8_t* p = body; p < end;) {
    Record r;
    p = ParseRecord(p, end, sequence, r);
    if (p == nullptr) {
      whole = false;
      break;
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

std::optional<std::vector<Record>> ParseBlock(const uint8_t* body, size_t size, uint64_t sequence) {
  bool whole = false;
  std::vector<Record> records = ParseRecords(body, size, sequence, whole);
  if (!whole) {
    return std::nullopt;
  }
  return records;
}

std::vector<Record> ParseRecordsLeniently(const uint8_t* body, size_t size, uint64_t sequence) {
  bool whole = false;
  return ParseRecords(body, size, sequence, whole);
}

// A single pwrite may take only part of the data, so the rest is tried again from where it
// stopped. On failure some bytes may already have been written, and success does not mean they
// have reached the disk.
Result<void> WriteAllAt(int fd, ByteSpan data, uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(ErrnoText(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// Going on after short reads is what lets callers take a count below `size` to mean the end of the
// file.
Result<size_t> ReadAt(int fd, uint8_t* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail(ErrnoText(errno));
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// A file's own flush need not make its name durable; flushing the directory does.
Result<void> SyncDirectory(const fs::path& dir) {
  // The parent of a relative path with one component is empty and means the current directory.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return Errorf("flushing {}: {}", dir.string(), ErrnoText(errno));
  }
  return {};
}

void Apply(Record r, uint64_t sequence, Index& index, std::map<std::string, uint64_t>& removed) {
  if (r.kind == kTorn) {
    return;
  }
  auto it = index.find(r.name);
  // A void is matched by place, not by sequence, and acts only on what the index holds now, so it
  // has to be applied after the put it names.
  if (r.kind == kVoid) {
    if (it != index.end() && SamePlace(it->second, r.at.pack, r.at.offset)) {
      index.erase(it);
    }
    return;
  }
  auto gone = removed.find(r.name);
  // Only a strictly later sequence wins. Records of one block share a sequence, so among those the
  // last one applied for a name counts.
  if (gone != removed.end() && gone->second > sequence) {
    return;
  }
  if (it != index.end() && it->second.sequence > sequence) {
    return;
  }
  if (r.kind == kRemove) {
    if (it != index.end()) {
      index.erase(it);
    }
    // Kept so that an older put arriving afterwards does not bring the name back: after a removal
    // at sequence 9, a put from 7 is ignored, while one from 12 is accepted and drops this entry.
    removed.insert_or_assign(std::move(r.name), sequence);
  } else {
    if (gone != removed.end()) {
      removed.erase(gone);
    }
    r.at.sequence = sequence;
    index.insert_or_assign(std::move(r.name), r.at);
  }
}

std::optional<uint64_t> Block::SkipsTornFrom() const {
  for (const Record& r : records) {
    if (r.kind == kTorn) {
      return r.at.offset;
    }
  }
  return std::nullopt;
}

// Bytes that do not form a whole block give nullopt; only a failing read is an error. Whether the
// sequence fits the preceding blocks is left to ScanPack.
Result<std::optional<Block>> ReadBlock(int fd, uint64_t at, uint64_t limit) {
  uint8_t header[kBlockHeader];
  if (at >= limit || limit - at < kBlockHeader) {
    return std::nullopt;
  }
  QEL_TRY_ASSIGN(size_t got, ReadAt(fd, header, kBlockHeader, at));
  if (got < kBlockHeader || GetU32LE(header) != kBlockMagic) {
    return std::nullopt;
  }
  uint64_t length = GetU32LE(header + 8);
  // Checked before the buffer is allocated: in junk the length may be anything up to 4 GiB. The
  // header is known to fit, so the subtraction cannot wrap.
  if (length > limit - at - kBlockHeader) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(kBlockHeader + length);
  // Reads the header again along with the body, since the checksum is taken over one contiguous
  // block.
  QEL_TRY_ASSIGN(size_t n, ReadAt(fd, bytes.data(), bytes.size(), at));
  if (n != bytes.size() ||
      BlockWriter::BlockChecksum(bytes.data(), bytes.size()) != GetU32LE(header + 12)) {
    return std::nullopt;
  }
  uint64_t sequence = GetU64LE(header + 16);
  auto records = ParseBlock(bytes.data() + kBlockHeader, length, sequence);
  if (!records) {
    return std::nullopt;
  }
  // Blocks follow each other without padding: one at offset 0 with a 33-byte body ends at 57,
  // where the next is looked for.
  return Block{at, at + bytes.size(), sequence, GetU32LE(header + 4), std::move(*records)};
}

// Searches for the magic at every byte offset, since the length in a failing block cannot be
// relied on to lead to the next one. The overlap of 3 bytes finds a magic split between two pieces
// without reporting any twice.
Result<std::optional<Block>> FindBlockAfter(int fd, uint64_t at, uint64_t limit) {
  std::optional<Block> found;
  uint8_t magic[4];
  PutU32LE(magic, kBlockMagic);
  QEL_TRY(ForEachDataPiece(
      fd, at + 1, limit, sizeof magic - 1, [&](uint64_t offset, ByteSpan piece) -> Result<bool> {
        const uint8_t* p = piece.data();
        const uint8_t* end = piece.data() + piece.size();
        while (p < end) {
          const void* hit = ::memmem(p, static_cast<size_t>(end - p), magic, sizeof magic);
          if (hit == nullptr) {
            break;
          }
          const auto* h = static_cast<const uint8_t*>(hit);
          uint64_t candidate = offset + static_cast<uint64_t>(h - piece.data());
          if (candidate > at) {
            // The four bytes may also occur by chance, say inside a name, so a hit counts only
            // when a whole block checks there; otherwise the search resumes one byte further on.
            QEL_TRY_ASSIGN(found, ReadBlock(fd, candidate, limit));
            if (found) {
              return false;
            }
          }
          p = h + 1;
        }
        return true;
      }));
  return found;
}

Result<uint64_t> DataEnd(int fd, uint64_t from, uint64_t limit) {
  uint64_t end = from;
  QEL_TRY(
      ForEachDataPiece(fd, from, limit, 0, [&](uint64_t offset, ByteSpan piece) -> Result<bool> {
        // Looks from the back, so the first byte that is not zero settles the piece: at index 4 of
        // a piece at offset 1000 it gives 1005. Later pieces can only move the end forward.
        for (size_t i = piece.size(); i > 0; --i) {
          if (piece[i - 1] != 0) {
            end = std::max(end, offset + i);
            break;
          }
        }
        return true;
      }));
  return end;
}

// Each pass either accepts the block at `at` and moves on, or settles how the area ends and
// returns. The block accepted last is held in `scan.last`, never applied here, because the caller
// must first decide whether its objects can be relied on.
Result<PackScan> ScanPack(uint64_t number, int fd, bool newest,
                          const std::function<void(Block&)>& apply) {
  PackScan scan;
  scan.number = number;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Errorf("inspecting {}: {}", PackFileName(number), ErrnoText(errno));
  }
  scan.file_size = static_cast<uint64_t>(st.st_size);
  // Objects' bytes begin at kRecordArea and must not be searched for blocks, as they may contain
  // anything.
  const uint64_t limit = std::min(scan.file_size, kRecordArea);
  uint64_t previous_sequence = 0;
  for (uint64_t at = 0;;) {
    QEL_TRY_ASSIGN(std::optional<Block> block, ReadBlock(fd, at, limit));
    // A block that checks but does not raise the sequence is treated like one that fails. Starting
    // from 0 also means that a block of sequence 0 is not accepted.
    if (block && block->sequence > previous_sequence) {
      previous_sequence = block->sequence;
      if (block->IsSeal()) {
        // A start wrote it after the last block it checked, and writing went on in a new pack:
        // whatever follows it, remnants of a block an earlier version overwrote with it
        // included, never counted.
        scan.end = block->end;
        scan.seal = std::move(block);
        return scan;
      }
      // Finding another block with records shows that the one held back was not the last, so it
      // can be handed on now.
      if (scan.last) {
        apply(*scan.last);
      }
      scan.last = std::move(block);
      at = scan.last->end;
      continue;
    }
    // Not a block that checks: the end of the blocks, a round a crash cut short, or damage.
    QEL_TRY_ASSIGN(uint64_t junk_end, DataEnd(fd, at, limit));
    if (junk_end == at) {
      scan.end = at;  // zeros up to the end of the area: the blocks simply end here
      return scan;
    }
    QEL_TRY_ASSIGN(std::optional<Block> next, FindBlockAfter(fd, at, limit));
    // The seal must name exactly this offset. If blocks end at 1000 and a seal further on records
    // a torn round from 1000, the gap is explained; a seal naming another offset leaves it as
    // damage.
    if (next && next->IsSeal() && next->SkipsTornFrom() == at &&
        next->sequence > previous_sequence) {
      // A start found a torn round here before and sealed the pack after it.
      previous_sequence = next->sequence;
      scan.torn_at = at;
      scan.torn_end = next->offset;
      scan.end = next->end;
      scan.seal = std::move(next);
      return scan;
    }
    // A later round is written only after the earlier one was flushed, so a valid block beyond the
    // failing one rules out a crash during the last write.
    if (next) {
      scan.damaged_at = at;
      return scan;
    }
    // The bytes of a failing block end the area. Each round is flushed before the next one is
    // written, so a crash can only have cut short the last round of the pack being filled, or
    // the seal a start was writing (which holds no records).
    uint8_t header[kBlockHeader] = {};
    // The file may end within these 24 bytes; the fields not read then stay zero.
    QEL_TRY(ReadAt(fd, header, kBlockHeader, at));
    bool magic = GetU32LE(header) == kBlockMagic;
    bool empty_seal = magic && (GetU32LE(header + 4) & kChecked) != 0 && GetU32LE(header + 8) == 0;
    if (!newest && !empty_seal) {
      scan.damaged_at = at;
      return scan;
    }
    scan.torn_at = at;
    scan.torn_end = junk_end;
    if (magic) {
      uint64_t length = std::min<uint64_t>(GetU32LE(header + 8), limit - at - kBlockHeader);
      std::vector<uint8_t> body(static_cast<size_t>(length));
      QEL_TRY_ASSIGN(size_t got, ReadAt(fd, body.data(), body.size(), at + kBlockHeader));
      // These records failed their block's check and serve only to name what was lost, so the
      // sequence passed is a plain 0 and none of them reaches `apply`.
      for (Record& r : ParseRecordsLeniently(body.data(), got, 0)) {
        // Only names that can be shown as they are: the rest of a torn block may be anything.
        bool printable = !r.name.empty() && std::all_of(r.name.begin(), r.name.end(), [](char c) {
          return c > 0x20 && c < 0x7f;
        });
        if (printable) {
          scan.torn_names.push_back(std::move(r.name));
        }
      }
    }
    // A seal goes after the torn bytes, never over them, on an 8-byte boundary.
    scan.end = (junk_end + 7) & ~uint64_t{7};
    return scan;
  }
}

}  // namespace qel::server::pack
