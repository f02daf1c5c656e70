#include "server/pack_salvage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "server/chunk_names.hpp"
#include "server/names.hpp"
#include "server/pack_format.hpp"
#include "server/verify.hpp"

#include "qel/base/core/endian.hpp"
#include "qel/base/core/io.hpp"

namespace qel::server {
namespace {

namespace fs = std::filesystem;
using pack::Block;
using pack::Location;
using pack::Record;

// The largest plain chunk a salvage decodes: as much as an upload may decode to.
constexpr size_t kMaxPlainChunk = size_t{4} << 20;
// Blocks of the records a salvage writes are cut at about this size.
constexpr size_t kBlockBytes = size_t{1} << 20;

// A record with the sequence of its block; `order` keeps records of one block in their order.
struct Sequenced {
  Record record;
  uint64_t sequence = 0;
  uint64_t order = 0;
};

bool PlausibleName(std::string_view name) {
  if (name.starts_with("index/")) {
    return IsVersionIdentifier(name.substr(6));
  }
  return ParseChunkObjectName(name).has_value();
}

class Salvage {
 public:
  explicit Salvage(fs::path dir) : dir_(std::move(dir)), packs_(dir_ / "packs") {}

  Result<SalvageReport> Run() {
    QEL_TRY_ASSIGN(std::vector<uint64_t> numbers, pack::NumberedFiles(packs_, ".pack"));
    QEL_TRY_ASSIGN(std::vector<uint64_t> marked, pack::NumberedFiles(packs_, ".salvaged"));
    const std::set<uint64_t> done(marked.begin(), marked.end());
    std::vector<uint64_t> damaged;
    for (uint64_t number : numbers) {
      if (done.contains(number)) {
        continue;
      }
      QEL_TRY_ASSIGN(int fd, Reader(number));
      std::vector<Block> blocks;
      QEL_TRY_ASSIGN(pack::PackScan scan,
                     pack::ScanPack(number, fd, number == numbers.back(),
                                    [&](Block& b) { blocks.push_back(std::move(b)); }));
      if (scan.damaged_at) {
        damaged.push_back(number);
        continue;
      }
      for (Block& b : blocks) {
        Add(healthy_, b.records, b.sequence);
      }
      if (scan.seal) {
        max_sequence_ = std::max(max_sequence_, scan.seal->sequence);
      }
      if (!scan.last) {
        continue;
      }
      std::vector<Record> voids;
      if (scan.seal) {
        voids = scan.seal->records;
      } else {
        // As a start would: puts of the last block count only if their bytes are whole.
        for (const Record& r : scan.last->records) {
          if (r.kind == pack::kPut) {
            QEL_TRY_ASSIGN(bool whole, Whole(r.at));
            if (!whole) {
              voids.push_back(VoidOf(r));
            }
          }
        }
      }
      Add(healthy_, scan.last->records, scan.last->sequence);
      Add(healthy_, voids, scan.last->sequence);
    }
    SalvageReport report;
    if (damaged.empty()) {
      return report;
    }
    std::vector<Sequenced> salvaged;
    for (uint64_t number : damaged) {
      report.packs.push_back((packs_ / pack::PackFileName(number)).string());
      QEL_TRY(ReadDamaged(number, salvaged, report));
    }
    // What the store holds with the salvaged records, against what it holds without them.
    std::vector<Sequenced> all = healthy_;
    all.insert(all.end(), salvaged.begin(), salvaged.end());
    pack::Index with = Build(std::move(all));
    pack::Index without = Build(healthy_);
    std::vector<std::pair<std::string, Location>> puts;
    std::vector<std::string> removals;
    for (const auto& [name, at] : with) {
      auto it = without.find(name);
      if (it == without.end() || !pack::SamePlace(it->second, at.pack, at.offset)) {
        puts.emplace_back(name, at);
      }
    }
    for (const auto& [name, at] : without) {
      if (!with.contains(name)) {
        removals.push_back(name);
      }
    }
    report.kept = puts.size();
    report.removals = removals.size();
    QEL_TRY_ASSIGN(report.records_pack,
                   WriteRecords(numbers.empty() ? 1 : numbers.back() + 1, puts, removals));
    for (uint64_t number : damaged) {
      QEL_TRY(Mark(number, report));
    }
    return report;
  }

 private:
  Result<int> Reader(uint64_t number) {
    auto it = readers_.find(number);
    if (it == readers_.end()) {
      fs::path path = packs_ / pack::PackFileName(number);
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        return Errorf("opening {}: {}", path.string(), ErrnoText(errno));
      }
      it = readers_.emplace(number, std::move(fd)).first;
    }
    return it->second.get();
  }

  // Whether the bytes `at` records are there and match its checksum; bytes recorded without a
  // checksum only need to be there.
  Result<bool> Whole(const Location& at) {
    auto fd = Reader(at.pack);
    if (!fd) {
      return false;
    }
    if (!at.checked) {
      struct stat st {};
      if (::fstat(*fd, &st) != 0) {
        return Errorf("inspecting {}: {}", pack::PackFileName(at.pack), ErrnoText(errno));
      }
      return at.offset + at.size <= static_cast<uint64_t>(st.st_size);
    }
    QEL_TRY_ASSIGN(std::optional<uint32_t> sum, pack::ObjectChecksumAt(*fd, at.offset, at.size));
    return sum == at.checksum;
  }

  // Whether the chunk named `name` is at `at`: its bytes decode to data that hash to its name.
  Result<bool> ChunkMatches(std::string_view name, const Location& at) {
    auto chunk = ParseChunkObjectName(name);
    auto fd = Reader(at.pack);
    if (!chunk || !fd || at.size > 2 * kMaxPlainChunk) {
      return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(at.size));
    QEL_TRY_ASSIGN(size_t got, pack::ReadAt(*fd, bytes.data(), bytes.size(), at.offset));
    return got == bytes.size() && VerifyChunk(chunk->id, bytes, kMaxPlainChunk).has_value();
  }

  // Whether a record of a damaged pack may be trusted: `whole_block` when its block checks.
  Result<bool> Trusted(const Record& r, bool whole_block) {
    switch (r.kind) {
      case pack::kPut: {
        if (!whole_block && !PlausibleName(r.name)) {
          return false;
        }
        QEL_TRY_ASSIGN(bool whole, Whole(r.at));
        if (!whole || !r.name.starts_with("chunks/")) {
          return whole;
        }
        // A name whose bits changed would otherwise keep a chunk under another identity.
        return ChunkMatches(r.name, r.at);
      }
      case pack::kPutUnchecked:
        if (r.name.starts_with("chunks/")) {
          return ChunkMatches(r.name, r.at);
        }
        if (!whole_block) {
          return false;
        }
        return Whole(r.at);
      case pack::kRemove:
      case pack::kVoid:
        return whole_block || PlausibleName(r.name);
      default:
        return false;
    }
  }

  // Every record of damaged pack `number` that can still be read and trusted, into `out`.
  Result<void> ReadDamaged(uint64_t number, std::vector<Sequenced>& out, SalvageReport& report) {
    QEL_TRY_ASSIGN(int fd, Reader(number));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return Errorf("inspecting {}: {}", pack::PackFileName(number), ErrnoText(errno));
    }
    const uint64_t limit = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), pack::kRecordArea);
    uint64_t previous = 0;
    auto take = [&](std::vector<Record> records, uint64_t sequence,
                    bool whole_block) -> Result<void> {
      std::vector<Record> kept;
      for (Record& r : records) {
        if (r.kind == pack::kTorn) {
          continue;
        }
        QEL_TRY_ASSIGN(bool trusted, Trusted(r, whole_block));
        if (trusted) {
          kept.push_back(std::move(r));
        } else if (!r.name.empty() && (r.kind == pack::kPut || r.kind == pack::kPutUnchecked)) {
          report.dropped.push_back(std::move(r.name));
        }
      }
      Add(out, kept, sequence);
      return {};
    };
    for (uint64_t at = 0; at < limit;) {
      QEL_TRY_ASSIGN(std::optional<Block> block, pack::ReadBlock(fd, at, limit));
      if (block && block->sequence > previous) {
        previous = block->sequence;
        max_sequence_ = std::max(max_sequence_, block->sequence);
        QEL_TRY(take(std::move(block->records), block->sequence, true));
        if (block->IsSeal()) {
          break;  // nothing after a seal counts
        }
        at = block->end;
        continue;
      }
      QEL_TRY_ASSIGN(uint64_t data_end, pack::DataEnd(fd, at, limit));
      if (data_end == at) {
        break;
      }
      QEL_TRY_ASSIGN(std::optional<Block> next, pack::FindBlockAfter(fd, at, limit));
      uint8_t header[pack::kBlockHeader] = {};
      QEL_TRY_ASSIGN(size_t got, pack::ReadAt(fd, header, sizeof header, at));
      if (got == sizeof header) {
        // The records of a block that fails its checksum, up to the first that does not parse,
        // whatever befell its header. Its sequence counts only if it fits between its
        // neighbours'; else it is taken as its predecessor's, which puts it no later than it
        // can have been.
        uint64_t sequence = GetU64LE(header + 16);
        if (sequence <= previous || (next && sequence >= next->sequence)) {
          sequence = previous;
        }
        uint64_t end = next ? next->offset : data_end;
        uint64_t length = std::min<uint64_t>(GetU32LE(header + 8), end - at - sizeof header);
        std::vector<uint8_t> body(static_cast<size_t>(length));
        QEL_TRY_ASSIGN(size_t n, pack::ReadAt(fd, body.data(), body.size(), at + sizeof header));
        QEL_TRY(take(pack::ParseRecordsLeniently(body.data(), n, sequence), sequence, false));
      }
      if (!next) {
        break;
      }
      at = next->offset;
    }
    return {};
  }

  static Record VoidOf(const Record& put) {
    Record v;
    v.kind = pack::kVoid;
    v.name = put.name;
    v.at.pack = put.at.pack;
    v.at.offset = put.at.offset;
    return v;
  }

  void Add(std::vector<Sequenced>& to, const std::vector<Record>& records, uint64_t sequence) {
    max_sequence_ = std::max(max_sequence_, sequence);
    for (const Record& r : records) {
      to.push_back(Sequenced{r, sequence, next_order_++});
    }
  }

  // The index the records leave, applied in the order they were written.
  static pack::Index Build(std::vector<Sequenced> records) {
    std::stable_sort(records.begin(), records.end(), [](const Sequenced& a, const Sequenced& b) {
      return a.sequence != b.sequence ? a.sequence < b.sequence : a.order < b.order;
    });
    pack::Index index;
    std::map<std::string, uint64_t> removed;
    for (Sequenced& s : records) {
      pack::Apply(std::move(s.record), s.sequence, index, removed);
    }
    return index;
  }

  // Writes `puts` and `removals` as blocks into new packs from `number` on, each sealed, and
  // makes them durable; returns the first pack's number.
  Result<uint64_t> WriteRecords(uint64_t number,
                                const std::vector<std::pair<std::string, Location>>& puts,
                                const std::vector<std::string>& removals) {
    const uint64_t first = number;
    size_t put = 0;
    size_t removal = 0;
    do {
      fs::path path = packs_ / pack::PackFileName(number);
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!fd.valid()) {
        return Errorf("creating {}: {}", path.string(), ErrnoText(errno));
      }
      uint64_t at = 0;
      // Room for the seal at the end of the area.
      while ((put < puts.size() || removal < removals.size()) &&
             at + kBlockBytes + 2 * pack::kMaxName < pack::kRecordArea - 64) {
        pack::BlockWriter block(++max_sequence_, 0);
        for (; put < puts.size() && block.size() < kBlockBytes; ++put) {
          const auto& [name, loc] = puts[put];
          block.Put(name, loc, loc.checked ? std::optional<uint32_t>(loc.checksum) : std::nullopt);
        }
        for (; removal < removals.size() && block.size() < kBlockBytes; ++removal) {
          block.Remove(removals[removal]);
        }
        ByteSpan bytes = block.Finish();
        QEL_TRY(WriteOrFail(fd.get(), path, bytes, at));
        at += bytes.size();
      }
      // Its objects were checked just now: later starts need not check them again.
      pack::BlockWriter seal(++max_sequence_, pack::kChecked);
      QEL_TRY(WriteOrFail(fd.get(), path, seal.Finish(), at));
      if (::fdatasync(fd.get()) != 0) {
        return Errorf("flushing {}: {}", path.string(), ErrnoText(errno));
      }
      ++number;
    } while (put < puts.size() || removal < removals.size());
    QEL_TRY(pack::SyncDirectory(packs_));
    return first;
  }

  static Result<void> WriteOrFail(int fd, const fs::path& path, ByteSpan bytes, uint64_t at) {
    if (auto r = pack::WriteAllAt(fd, bytes, at); !r) {
      return Errorf("writing {}: {}", path.string(), r.error().message());
    }
    return {};
  }

  // Leaves the mark that makes starts skip the record area of pack `number`.
  Result<void> Mark(uint64_t number, const SalvageReport& report) {
    fs::path path = packs_ / fmt::format("{:08}.salvaged", number);
    std::string text = fmt::format(
        "The record area of {} was damaged; its records were salvaged into {} and later. This "
        "file tells qel-server to read the pack's objects but not its records.\n",
        pack::PackFileName(number), pack::PackFileName(report.records_pack));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      return Errorf("creating {}: {}", path.string(), ErrnoText(errno));
    }
    QEL_TRY(WriteOrFail(fd.get(), path,
                        ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0));
    if (::fsync(fd.get()) != 0) {
      return Errorf("flushing {}: {}", path.string(), ErrnoText(errno));
    }
    return pack::SyncDirectory(packs_);
  }

  fs::path dir_;
  fs::path packs_;
  std::map<uint64_t, UniqueFd> readers_;
  std::vector<Sequenced> healthy_;
  uint64_t max_sequence_ = 0;
  uint64_t next_order_ = 0;
};

}  // namespace

Result<SalvageReport> SalvagePacks(const fs::path& dir) {
  auto report = Salvage(dir).Run();
  if (!report) {
    return Errorf("salvaging {}: {}", dir.string(), report.error().message());
  }
  return report;
}

}  // namespace qel::server
