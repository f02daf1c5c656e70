#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"

// The layout of the pack files of the local object store, shared by the store that writes and
// reads them and by the offline salvage of a damaged pack. The layout is on disk for good: no
// constant, record kind or checksum here may change meaning.
//
// Each pack file begins with its record area; the objects' bytes follow it. The area is a hole
// in the file until records fill it.
//
// A block of records: the records of one commit round.
//   magic u32 | flags u32 | body length u32 | checksum u32 | sequence u64 | body
// The checksum (CRC-32C) covers everything but itself. Sequence numbers grow from round to round
// across all packs; they order the records at start.
// A record: kind u8 | name length u16 | name | then by kind:
//   kPut           pack u64, offset u64, size u64, CRC-32C of the object's bytes (ObjectChecksum)
//   u32 kPutUnchecked  pack u64, offset u64, size u64 (taken over from an earlier version) kRemove
//   nothing kVoid          pack u64, offset u64: the put of the name at that place no longer counts
//   (its
//                  bytes were found damaged); a put of the name elsewhere is not touched
//   kTorn          offset u64 (empty name): the bytes of this pack's record area from that offset
//                  up to this block are a round a crash cut short, to be skipped
namespace qel::server::pack {

constexpr uint64_t kRecordArea = uint64_t{8} << 20;
constexpr uint32_t kBlockMagic = 0x52'4c'45'51;  // "QELR"
constexpr size_t kBlockHeader = 24;
// Set on the block a start writes after the last block of a pack it has checked (a seal): every
// record before it refers to bytes that were found whole. Nothing after a seal counts.
constexpr uint32_t kChecked = 1;
constexpr size_t kMaxName = 0xFFFF;

enum RecordKind : uint8_t {
  kPut = 1,
  kRemove = 2,
  kPutUnchecked = 3,
  kVoid = 4,
  kTorn = 5,
};

// "<number, 8 digits>.pack".
std::string PackFileName(uint64_t number);

// The numbers of the files "<digits><suffix>" in `dir`, ascending.
Result<std::vector<uint64_t>> NumberedFiles(const std::filesystem::path& dir,
                                            std::string_view suffix);

// CRC-32C of `size` bytes, continuing `crc` (0 to begin).
uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t size);

// The checksum of an object's bytes: the CRC-32C of each of its thirds, folded into one (three
// streams side by side run about three times as fast as one).
uint32_t ObjectChecksum(ByteSpan data);

// ObjectChecksum of the `size` bytes of file `fd` at `offset`, read a piece at a time; nullopt
// when the file ends before them.
Result<std::optional<uint32_t>> ObjectChecksumAt(int fd, uint64_t offset, uint64_t size);

struct Location {
  uint64_t pack = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t sequence = 0;  // of the block that recorded it
  uint32_t checksum = 0;
  bool checked = false;  // whether `checksum` is known (kPut; not kPutUnchecked)
};

// One record of a block, as read back.
struct Record {
  RecordKind kind = kPut;
  std::string name;
  Location at;  // kPut, kPutUnchecked: where; kVoid: pack and offset; kTorn: offset
};

// The objects of a store by name, as its records leave them.
using Index = std::map<std::string, Location, std::less<>>;

// Whether `a` is the place `pack`, `offset`.
inline bool SamePlace(const Location& a, uint64_t pack, uint64_t offset) {
  return a.pack == pack && a.offset == offset;
}

// Applies `r`, recorded in a block of `sequence`, to `index` unless a later record of its name
// came first; `removed` keeps the sequence of removals whose name is absent. A void takes out
// only the put it names, so that a put of the name elsewhere stays; a kTorn record changes
// nothing.
void Apply(Record r, uint64_t sequence, Index& index, std::map<std::string, uint64_t>& removed);

// Builds one block of records.
class BlockWriter {
 public:
  BlockWriter(uint64_t sequence, uint32_t flags);

  // A put with its checksum, or without (nullopt) for objects taken over unchecked.
  void Put(std::string_view name, const Location& at, std::optional<uint32_t> checksum);
  void Remove(std::string_view name);
  void Void(std::string_view name, uint64_t pack, uint64_t offset);
  void Torn(uint64_t offset);

  size_t size() const { return bytes_.size(); }

  // The finished block.
  ByteSpan Finish();

  // The checksum of a whole block of `size` bytes.
  static uint32_t BlockChecksum(const uint8_t* block, size_t size);

 private:
  void Name(RecordKind kind, std::string_view name);
  void U64(uint64_t v);

  std::string bytes_;
  uint64_t sequence_;
  uint32_t flags_;
};

// The records of a block body, or nullopt when it does not parse.
std::optional<std::vector<Record>> ParseBlock(const uint8_t* body, size_t size, uint64_t sequence);

// The records of a body that may be damaged, up to the first that does not parse.
std::vector<Record> ParseRecordsLeniently(const uint8_t* body, size_t size, uint64_t sequence);

Result<void> WriteAllAt(int fd, ByteSpan data, uint64_t offset);
// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<size_t> ReadAt(int fd, uint8_t* out, size_t size, uint64_t offset);
Result<void> SyncDirectory(const std::filesystem::path& dir);

// A whole block read from a record area.
struct Block {
  uint64_t offset = 0;  // of its header
  uint64_t end = 0;     // where the next block would begin
  uint64_t sequence = 0;
  uint32_t flags = 0;
  std::vector<Record> records;

  bool IsSeal() const { return (flags & kChecked) != 0; }
  // The offset a kTorn record of this block names, if any.
  std::optional<uint64_t> SkipsTornFrom() const;
};

// The block at `at` of a record area that ends at `limit` (the smaller of the file's size and
// kRecordArea): nullopt unless it is whole (magic, length, checksum) and its records parse.
Result<std::optional<Block>> ReadBlock(int fd, uint64_t at, uint64_t limit);

// How the record area of one pack reads.
struct PackScan {
  uint64_t number = 0;
  uint64_t file_size = 0;
  // The last block with records, not handed to `apply`: unless a seal follows it, a round a
  // crash interrupted may have recorded bytes that never reached the disk.
  std::optional<Block> last;
  // The seal that ends the blocks, when there is one.
  std::optional<Block> seal;
  // A round cut short at the end of the blocks, skipped: where it begins, where its bytes end,
  // and the names its records still show.
  std::optional<uint64_t> torn_at;
  uint64_t torn_end = 0;
  std::vector<std::string> torn_names;
  // Where the blocks end; a seal written by a start goes here (after any torn bytes).
  uint64_t end = 0;
  // Set when blocks that check follow a block that does not, or a block that does not check
  // ends a pack a crash cannot have cut short: the offset of that block. Nothing of the pack
  // was handed to `apply` past it.
  std::optional<uint64_t> damaged_at;
};

// Reads the record area of pack `number` (open as `fd`) block by block, hands every block with
// records but the last to `apply`, in order, and tells how the area ends. Only a pack that
// may have been written to when the server stopped (`newest`) can end in a round a crash cut
// short; elsewhere a block that fails is damage (but for a seal, which holds no records).
Result<PackScan> ScanPack(uint64_t number, int fd, bool newest,
                          const std::function<void(Block&)>& apply);

// The first whole block that begins after `at` (exclusive) and before `limit`.
Result<std::optional<Block>> FindBlockAfter(int fd, uint64_t at, uint64_t limit);

// One past the last byte that is not zero in [from, limit) of `fd`, or `from` when all are.
Result<uint64_t> DataEnd(int fd, uint64_t from, uint64_t limit);

}  // namespace qel::server::pack
