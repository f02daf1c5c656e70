#include "server/pack_object_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/recent_uploaders.hpp"
#include <sqlite3.h>

#include "qel/base/core/endian.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/digest.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qel::server {
namespace {

namespace fs = std::filesystem;

// Each pack file begins with its record area; the objects' bytes follow it. The area is a hole
// in the file until records fill it.
//
// A block of records: the records of one commit round.
//   magic u32 | flags u32 | body length u32 | checksum u32 | sequence u64 | body
// The checksum (CRC-32C) covers everything but itself. Sequence numbers grow from round to round
// across all packs; they order the records at start.
// A record: kind u8 | name length u16 | name | for puts: pack u64, offset u64, size u64, and for
// kPut the CRC-32C of the object's bytes.
constexpr uint64_t kRecordArea = uint64_t{8} << 20;
constexpr uint32_t kBlockMagic = 0x52'4c'45'51;  // "QELR"
constexpr size_t kBlockHeader = 24;
// Set on the block a start writes after the last block of a pack it has checked: every record
// before it refers to bytes that are on disk.
constexpr uint32_t kChecked = 1;
constexpr uint8_t kPut = 1;
constexpr uint8_t kRemove = 2;
constexpr uint8_t kPutUnchecked = 3;  // taken over from an earlier version, without a checksum
constexpr size_t kMaxName = 0xFFFF;
// Blocks that take over an earlier index are cut at about this size.
constexpr size_t kTakeOverBlockBytes = size_t{1} << 20;
// How long a round waits for publications to share its flush, and how many it gathers at most
// before flushing at once. A flush costs about a hundred microseconds of processor time and a few
// hundred of waiting whatever it holds; a connection that was answered sends its next upload
// within a millisecond or two when the processors are busy. Rounds of eight instead of three cut
// the server's processor time per pushed gigabyte by about a tenth.
constexpr auto kGatherWait = std::chrono::microseconds(2000);
constexpr size_t kGatherRound = 8;

std::string PackFileName(uint64_t number) { return fmt::format("{:08}.pack", number); }

// The numbers of the files "<digits><suffix>" in `dir`, ascending.
Result<std::vector<uint64_t>> NumberedFiles(const fs::path& dir, std::string_view suffix) {
  std::vector<uint64_t> numbers;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string file = it->path().filename().string();
    uint64_t number = 0;
    const char* end = file.data() + file.size() - suffix.size();
    if (file.size() > suffix.size() && file.ends_with(suffix) &&
        std::from_chars(file.data(), end, number).ptr == end) {
      numbers.push_back(number);
    }
  }
  if (ec) {
    return Errorf("listing {}: {}", dir.string(), ec.message());
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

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
#endif

// CRC-32C of `size` bytes, continuing `crc`.
uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) {
    return Crc32cSse42(crc, data, size);
  }
#endif
  return Crc32cPortable(crc, data, size);
}

#if defined(__x86_64__)
// Three streams side by side: one alone waits on each step.
__attribute__((target("sse4.2"))) void Crc32cThree(const uint8_t* a, const uint8_t* b,
                                                   const uint8_t* c, size_t size, uint32_t out[3]) {
  uint64_t ca = 0xFFFFFFFFu, cb = 0xFFFFFFFFu, cc = 0xFFFFFFFFu;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t wa, wb, wc;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wb, b + i, 8);
    std::memcpy(&wc, c + i, 8);
    ca = _mm_crc32_u64(ca, wa);
    cb = _mm_crc32_u64(cb, wb);
    cc = _mm_crc32_u64(cc, wc);
  }
  out[0] = ~static_cast<uint32_t>(ca);
  out[1] = ~static_cast<uint32_t>(cb);
  out[2] = ~static_cast<uint32_t>(cc);
}
#endif

// The checksum of an object's bytes: the CRC-32C of each of its thirds, folded into one.
uint32_t ObjectChecksum(ByteSpan data) {
  size_t third = (data.size() / 3) & ~size_t{7};
  const uint8_t* p = data.data();
  uint32_t crcs[3];
#if defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) {
    Crc32cThree(p, p + third, p + 2 * third, third, crcs);
  } else
#endif
  {
    for (size_t i = 0; i < 3; ++i) {
      crcs[i] = Crc32cPortable(0, p + i * third, third);
    }
  }
  // The last third takes the bytes that are left.
  crcs[2] = Crc32c(crcs[2], p + 3 * third, data.size() - 3 * third);
  uint8_t folded[12];
  for (int i = 0; i < 3; ++i) {
    PutU32LE(folded + 4 * i, crcs[i]);
  }
  return Crc32cPortable(0, folded, sizeof folded);
}

struct Location {
  uint64_t pack = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t sequence = 0;  // of the block that recorded it
};

using Index = std::map<std::string, Location, std::less<>>;

// One record of a block, as read back.
struct Record {
  uint8_t kind = 0;
  std::string name;
  Location at;
  uint32_t checksum = 0;
};

// Builds one block of records.
class BlockWriter {
 public:
  BlockWriter(uint64_t sequence, uint32_t flags)
      : bytes_(kBlockHeader, '\0'), sequence_(sequence), flags_(flags) {}

  void Put(std::string_view name, const Location& at, std::optional<uint32_t> checksum) {
    Name(checksum ? kPut : kPutUnchecked, name);
    for (uint64_t v : {at.pack, at.offset, at.size}) {
      uint8_t b[8];
      PutU64LE(b, v);
      bytes_.append(reinterpret_cast<const char*>(b), 8);
    }
    if (checksum) {
      uint8_t b[4];
      PutU32LE(b, *checksum);
      bytes_.append(reinterpret_cast<const char*>(b), 4);
    }
  }

  void Remove(std::string_view name) { Name(kRemove, name); }

  size_t size() const { return bytes_.size(); }

  // The finished block.
  ByteSpan Finish() {
    auto* p = reinterpret_cast<uint8_t*>(bytes_.data());
    PutU32LE(p, kBlockMagic);
    PutU32LE(p + 4, flags_);
    PutU32LE(p + 8, static_cast<uint32_t>(bytes_.size() - kBlockHeader));
    PutU64LE(p + 16, sequence_);
    PutU32LE(p + 12, BlockChecksum(p, bytes_.size()));
    return ByteSpan(p, bytes_.size());
  }

  static uint32_t BlockChecksum(const uint8_t* block, size_t size) {
    return Crc32c(Crc32c(0, block + 4, 8), block + 16, size - 16);
  }

 private:
  void Name(uint8_t kind, std::string_view name) {
    bytes_.push_back(static_cast<char>(kind));
    auto n = static_cast<uint16_t>(name.size());
    bytes_.push_back(static_cast<char>(n & 0xFF));
    bytes_.push_back(static_cast<char>(n >> 8));
    bytes_.append(name);
  }

  std::string bytes_;
  uint64_t sequence_;
  uint32_t flags_;
};

// The records of a block body, or nullopt when it does not parse.
std::optional<std::vector<Record>> ParseBlock(const uint8_t* p, size_t size, uint64_t sequence) {
  std::vector<Record> records;
  const uint8_t* end = p + size;
  while (p < end) {
    if (end - p < 3) {
      return std::nullopt;
    }
    Record r;
    r.kind = p[0];
    size_t n = static_cast<size_t>(p[1]) | static_cast<size_t>(p[2]) << 8;
    p += 3;
    if (static_cast<size_t>(end - p) < n) {
      return std::nullopt;
    }
    r.name.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    if (r.kind == kPut || r.kind == kPutUnchecked) {
      size_t need = r.kind == kPut ? 28 : 24;
      if (static_cast<size_t>(end - p) < need) {
        return std::nullopt;
      }
      r.at = Location{GetU64LE(p), GetU64LE(p + 8), GetU64LE(p + 16), sequence};
      if (r.kind == kPut) {
        r.checksum = GetU32LE(p + 24);
      }
      p += need;
    } else if (r.kind != kRemove) {
      return std::nullopt;
    }
    records.push_back(std::move(r));
  }
  return records;
}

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

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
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

Result<void> SyncDirectory(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return Errorf("flushing {}: {}", dir.string(), ErrnoText(errno));
  }
  return {};
}

// Applies `r` to `index` unless a later record of its name came first; `removed` keeps the
// sequence of removals whose name is absent.
void Apply(Record r, uint64_t sequence, Index& index, std::map<std::string, uint64_t>& removed) {
  auto gone = removed.find(r.name);
  if (gone != removed.end() && gone->second > sequence) {
    return;
  }
  auto it = index.find(r.name);
  if (it != index.end() && it->second.sequence > sequence) {
    return;
  }
  if (r.kind == kRemove) {
    if (it != index.end()) {
      index.erase(it);
    }
    removed.insert_or_assign(std::move(r.name), sequence);
  } else {
    if (gone != removed.end()) {
      removed.erase(gone);
    }
    index.insert_or_assign(std::move(r.name), r.at);
  }
}

// Adds the objects recorded in the SQLite index `db` of an earlier version to `records`.
Result<void> ReadSqliteIndex(const fs::path& db, std::vector<Record>& records) {
  sqlite3* handle = nullptr;
  sqlite3_stmt* rows = nullptr;
  auto failure = [&]() {
    std::string text = fmt::format("reading {}: {}", db.string(),
                                   handle != nullptr ? sqlite3_errmsg(handle) : "out of memory");
    sqlite3_finalize(rows);
    sqlite3_close_v2(handle);
    return Fail(std::move(text));
  };
  // Read and write: a write-ahead log the database still has is folded in on opening.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(handle, "SELECT name, pack, offset, size FROM objects", -1, &rows,
                         nullptr) != SQLITE_OK) {
    return failure();
  }
  int rc;
  while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
    Record r;
    r.kind = kPutUnchecked;
    r.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(rows, 0)));
    r.at = Location{static_cast<uint64_t>(sqlite3_column_int64(rows, 1)),
                    static_cast<uint64_t>(sqlite3_column_int64(rows, 2)),
                    static_cast<uint64_t>(sqlite3_column_int64(rows, 3)), 0};
    records.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) {
    return failure();
  }
  sqlite3_finalize(rows);
  sqlite3_close_v2(handle);
  return {};
}

}  // namespace

class PackObjectStore::Impl {
 public:
  struct Pack {
    uint64_t number = 0;
    UniqueFd fd;
    uint64_t records_end = 0;           // where the next block goes; the commit thread's
    std::atomic<bool> retired = false;  // a flush of it failed: nothing more goes into it
  };

  // A change of the index: an object recorded at its location, or a name removed.
  struct Entry {
    std::string name;
    std::optional<Location> location;  // nullopt: remove
    uint32_t checksum = 0;
    std::shared_ptr<Pack> pack;  // the pack holding the bytes, flushed with the record
  };

  Impl(fs::path dir, Index index, uint64_t pack_bytes, uint64_t next_pack, uint64_t next_sequence)
      : dir_(std::move(dir)),
        pack_bytes_(pack_bytes),
        next_pack_(next_pack),
        index_(std::move(index)),
        next_sequence_(next_sequence) {
    lookup_.reserve(index_.size());
    for (auto& [name, at] : index_) {
      lookup_.emplace(name, &at);
    }
    thread_ = std::thread([this] { Run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(commit_mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Copies `data` into the pack being filled; returns the entry recording where it went.
  Result<Entry> Append(std::string name, ByteSpan data) {
    if (name.size() > kMaxName) {
      return Errorf("a name of {} bytes is longer than the {} a record holds", name.size(),
                    kMaxName);
    }
    std::shared_ptr<Pack> pack;
    Location at;
    {
      std::lock_guard lock(packs_mu_);
      if (!writing_ || (end_ > kRecordArea && end_ + data.size() > kRecordArea + pack_bytes_)) {
        QEL_TRY(StartPack());
      }
      at = Location{writing_->number, end_, data.size(), 0};
      end_ += data.size();
      pack = writing_;
    }
    QEL_TRY(WriteAllAt(pack->fd.get(), data, at.offset));
    return Entry{std::move(name), at, ObjectChecksum(data), std::move(pack)};
  }

  // Hands `entries` to the commit thread and waits until they are durable and visible.
  Result<void> Commit(std::vector<Entry> entries) {
    Request request;
    request.entries = std::move(entries);
    std::unique_lock lock(commit_mu_);
    Enqueue(&request);
    request.answered.wait(lock, [&] { return request.done; });
    if (request.error) {
      return Fail(std::move(*request.error));
    }
    return {};
  }

  // Hands `entries` to the commit thread, which calls `done` once they are durable and visible,
  // or, with a `check` their bytes fail, with the check's error and nothing recorded.
  void CommitLater(std::vector<Entry> entries, std::function<void(Result<void>)> done,
                   std::optional<Check> check = std::nullopt) {
    auto request = std::make_unique<Request>();
    request->entries = std::move(entries);
    request->then = std::move(done);
    request->check = std::move(check);
    std::lock_guard lock(commit_mu_);
    Enqueue(request.release());
  }

  // Counts a publication on its way until the handle is dropped.
  std::shared_ptr<void> Announce(uint64_t source) {
    {
      std::scoped_lock lock(commit_mu_);
      ++announced_;
      uploaders_.Saw(source, std::chrono::steady_clock::now());
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::scoped_lock lock(commit_mu_);
      --announced_;
      WakeIfDue();
    });
  }

  std::optional<Location> Find(const std::string& name) const {
    std::shared_lock lock(index_mu_);
    auto it = lookup_.find(name);
    if (it == lookup_.end()) {
      return std::nullopt;
    }
    return *it->second;
  }

  Result<void> List(std::string_view prefix, const ListFn& each) const {
    // Names are taken in batches and handed out without the lock held, so that `each` may use
    // the store.
    constexpr size_t kBatch = 512;
    std::vector<std::pair<std::string, uint64_t>> batch;
    std::optional<std::string> last;
    for (;;) {
      batch.clear();
      {
        std::shared_lock lock(index_mu_);
        auto it = last ? index_.upper_bound(*last) : index_.lower_bound(prefix);
        for (; it != index_.end() && batch.size() < kBatch && it->first.starts_with(prefix); ++it) {
          batch.emplace_back(it->first, it->second.size);
        }
      }
      for (const auto& [name, size] : batch) {
        QEL_TRY(each(name, size));
      }
      if (batch.size() < kBatch) {
        return {};
      }
      last = batch.back().first;
    }
  }

  // A descriptor of pack `number` for reading.
  Result<std::shared_ptr<Pack>> PackForReading(uint64_t number) const {
    std::lock_guard lock(packs_mu_);
    auto it = readable_.find(number);
    if (it != readable_.end()) {
      return it->second;
    }
    fs::path path = dir_ / "packs" / PackFileName(number);
    auto pack = std::make_shared<Pack>();
    pack->number = number;
    pack->fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!pack->fd.valid()) {
      return Errorf("opening {}: {}", path.string(), ErrnoText(errno));
    }
    readable_.emplace(number, pack);
    return pack;
  }
  // An object's record and the pack its bytes are in; nullopt when there is no such object.
  struct Located {
    Location at;
    std::shared_ptr<Pack> pack;
  };
  Result<std::optional<Located>> Locate(const std::string& name, uint64_t max_size) const {
    std::optional<Location> found = Find(name);
    if (!found) {
      return std::nullopt;
    }
    if (found->size > max_size) {
      return Errorf("{} is larger than {} bytes", name, max_size);
    }
    auto pack = PackForReading(found->pack);
    if (!pack) {
      return Errorf("reading {}: {}", name, pack.error().message());
    }
    return Located{*found, std::move(*pack)};
  }

  // The bytes of a located object, read from its pack.
  static Result<std::string> ReadLocated(const std::string& name, const Located& l) {
    // Read straight into the string's storage: filling it with zeros first cost about a
    // twentieth of the server's time in a clone.
    std::string out;
    Result<size_t> n = 0;
    out.resize_and_overwrite(l.at.size, [&](char* data, size_t size) {
      n = ReadAt(l.pack->fd.get(), reinterpret_cast<uint8_t*>(data), size, l.at.offset);
      return n ? *n : 0;
    });
    if (!n) {
      return Errorf("reading {}: {}", name, n.error().message());
    }
    if (*n < l.at.size) {
      return Errorf("reading {}: pack {} ends before the object does", name,
                    PackFileName(l.at.pack));
    }
    return out;
  }

 private:
  struct Request {
    std::vector<Entry> entries;
    bool done = false;
    std::optional<Error> error;
    // Only the publications of a round are woken when it ends, not those waiting for the next.
    std::condition_variable answered;
    // Set: nobody waits; the commit thread calls it with the outcome and deletes the request.
    std::function<void(Result<void>)> then;
    // Set: recorded only if these bytes hash to the identity given.
    std::optional<Check> check;
  };

  // Queues `request` for the next round and wakes the commit thread when the round may go. What
  // arrives while one round is flushed forms the next; a round is held back briefly, only for
  // publications announced or expected from connections uploading lately.
  // Called with commit_mu_ held.
  void Enqueue(Request* request) {
    incoming_.push_back(request);
    WakeIfDue();
  }

  // Whether the round being gathered may be flushed. Called with commit_mu_ held.
  bool RoundReady() const {
    return stopping_ || incoming_.size() >= kGatherRound ||
           (announced_ == 0 && incoming_.size() >= gathering_);
  }

  // Wakes the commit thread unless it is gathering a round that is not ready yet: waking it for
  // each arrival only to let it sleep again cost a switch to it and back for every upload.
  // Called with commit_mu_ held.
  void WakeIfDue() {
    if (gathering_ == 0 || RoundReady()) {
      wake_.notify_one();
    }
  }

  // Opens the next pack file for writing and makes its name durable, so that records pointing
  // into it never outlive it. Called with packs_mu_ held.
  Result<void> StartPack() {
    uint64_t number = next_pack_++;
    fs::path packs = dir_ / "packs";
    fs::path path = packs / PackFileName(number);
    auto pack = std::make_shared<Pack>();
    pack->number = number;
    pack->fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!pack->fd.valid()) {
      return Errorf("creating {}: {}", path.string(), ErrnoText(errno));
    }
    QEL_TRY(SyncDirectory(packs));
    writing_ = pack;
    end_ = kRecordArea;
    readable_.emplace(number, pack);
    return {};
  }

  void Run() {
    std::unique_lock lock(commit_mu_);
    std::vector<Request*> round;
    std::vector<Request*> later;
    for (;;) {
      wake_.wait(lock, [&] { return !incoming_.empty() || stopping_; });
      if (incoming_.empty()) {
        return;  // stopping with nobody waiting
      }
      // A flush costs about as much for one publication as for several: publications on their
      // way (uploads whose bodies are arriving or being checked), and as many as overlapping
      // uploads have lately brought, are waited for a moment to share it. A lone client that
      // waits for each answer is never kept waiting.
      const auto now = std::chrono::steady_clock::now();
      gathering_ = RecentUploaders::Target(uploaders_.Count(now), kGatherRound);
      wake_.wait_until(lock, now + kGatherWait, [&] { return RoundReady(); });
      gathering_ = 0;
      round.swap(incoming_);
      lock.unlock();
      Flush(round);
      lock.lock();
      // Notified with the lock held: a request lives until its waiter has seen it done.
      for (Request* r : round) {
        if (r->then) {
          later.push_back(r);
        } else {
          r->done = true;
          r->answered.notify_one();
        }
      }
      round.clear();
      if (!later.empty()) {
        lock.unlock();
        for (Request* r : later) {
          std::unique_ptr<Request> owned(r);
          if (r->error) {
            r->then(Fail(std::move(*r->error)));
          } else {
            r->then(Result<void>{});
          }
        }
        later.clear();
        lock.lock();
      }
    }
  }

  // Writes the records of the round's publications as one block into the pack being filled,
  // then flushes that pack and every other one the round wrote, once each, then shows the
  // objects to readers. Sets the error of each request that fails.
  void Flush(const std::vector<Request*>& round) {
    CheckRound(round);
    std::vector<Request*> live;
    for (Request* r : round) {
      if (r->error) {
        continue;  // failed its check: its bytes stay unrecorded
      }
      bool retired = std::any_of(r->entries.begin(), r->entries.end(),
                                 [](const Entry& e) { return e.pack && e.pack->retired; });
      if (retired) {
        r->error = Error("flushing a pack file: an earlier flush of it failed");
      } else {
        live.push_back(r);
      }
    }
    if (live.empty()) {
      return;
    }
    auto fail = [&](Error e) {
      for (Request* r : live) {
        r->error = e;
      }
    };
    const uint64_t sequence = next_sequence_++;
    BlockWriter block(sequence, 0);
    // Each pack written by the round's publications, once; their writes completed before they
    // joined the round.
    std::set<std::shared_ptr<Pack>> to_sync;
    for (const Request* r : live) {
      for (const Entry& e : r->entries) {
        if (e.pack) {
          to_sync.insert(e.pack);
        }
        if (e.location) {
          block.Put(e.name, *e.location, e.checksum);
        } else {
          block.Remove(e.name);
        }
      }
    }
    if (block.size() > kRecordArea) {
      return fail(Error(fmt::format("{} bytes of records do not fit in a pack", block.size())));
    }
    std::shared_ptr<Pack> target;
    {
      std::lock_guard lock(packs_mu_);
      if (!writing_ || writing_->records_end + block.size() > kRecordArea) {
        if (auto r = StartPack(); !r) {
          return fail(std::move(r).error());
        }
      }
      target = writing_;
    }
    to_sync.insert(target);
    ByteSpan bytes = block.Finish();
    std::optional<Error> failure;
    if (auto r = WriteAllAt(target->fd.get(), bytes, target->records_end); !r) {
      failure = Error(
          fmt::format("recording in {}: {}", PackFileName(target->number), r.error().message()));
    }
    for (auto it = to_sync.begin(); !failure && it != to_sync.end(); ++it) {
      if (::fdatasync((*it)->fd.get()) != 0) {
        failure = Error(fmt::format("flushing a pack file: {}", ErrnoText(errno)));
      }
    }
    if (failure) {
      // After a failed flush the kernel may drop the pages it could not write and report
      // success next time, and the block written may refer to them: nothing more goes into
      // these packs, so that the block stays the last of its pack, which the next start checks.
      std::lock_guard lock(packs_mu_);
      for (const auto& p : to_sync) {
        p->retired = true;
        if (writing_ == p) {
          writing_.reset();
        }
      }
      return fail(std::move(*failure));
    }
    target->records_end += bytes.size();
    std::unique_lock lock(index_mu_);
    for (const Request* r : live) {
      for (const Entry& e : r->entries) {
        if (e.location) {
          Location at = *e.location;
          at.sequence = sequence;
          auto [it, inserted] = index_.insert_or_assign(e.name, at);
          if (inserted) {
            lookup_.emplace(it->first, &it->second);
          }
        } else if (auto it = index_.find(e.name); it != index_.end()) {
          lookup_.erase(it->first);
          index_.erase(it);
        }
      }
    }
  }

  // Hashes the plain bytes of the round's checked publications together and fails those whose
  // digest differs from their identity.
  static void CheckRound(const std::vector<Request*>& round) {
    std::vector<ByteSpan> plain;
    std::vector<Request*> checked;
    for (Request* r : round) {
      if (r->check) {
        plain.push_back(r->check->plain.span());
        checked.push_back(r);
      }
    }
    if (checked.empty()) {
      return;
    }
    std::vector<castore::ChunkID> sums(plain.size());
    castore::Digest.SumMany(plain, sums);
    for (size_t i = 0; i < checked.size(); ++i) {
      Request& r = *checked[i];
      if (sums[i] != r.check->id) {
        r.error = Error::ChunkInvalid(r.check->id.bytes, sums[i].bytes);
      }
      r.check.reset();  // the plain bytes are not needed any more
    }
  }

  fs::path dir_;
  uint64_t pack_bytes_;

  // Guards the pack files: the one being filled and the descriptors open for reading.
  mutable std::mutex packs_mu_;
  std::shared_ptr<Pack> writing_;
  uint64_t end_ = 0;  // of the bytes reserved in writing_
  uint64_t next_pack_;
  mutable std::map<uint64_t, std::shared_ptr<Pack>> readable_;

  // Every durable object, by name; changed by the commit thread only. The names share long
  // prefixes ("chunks/<repository>/<xxxx>/"), so a lookup in the ordered map compares some twenty
  // of them, each over that prefix; lookups go through a hash of the same entries instead, and
  // the map serves listings. Its nodes never move, so the hash refers to their keys and values.
  mutable std::shared_mutex index_mu_;
  Index index_;
  std::unordered_map<std::string_view, Location*> lookup_;

  uint64_t next_sequence_;  // the commit thread's

  std::mutex commit_mu_;
  std::condition_variable wake_;    // the thread waits here for work or the stop
  std::vector<Request*> incoming_;  // waiting for the next round
  size_t announced_ = 0;            // publications on their way, not yet in incoming_
  RecentUploaders uploaders_;       // where the announced ones came from
  size_t gathering_ = 0;  // publications the round being gathered waits for; 0: not gathering
  bool stopping_ = false;
  std::thread thread_;  // last: it starts in the constructor and uses the members above
};

namespace {

// A block as a start finds it in a pack.
struct ScannedBlock {
  uint64_t offset = 0;  // of its header
  uint64_t end = 0;     // where the next block would begin
  uint64_t sequence = 0;
  std::vector<Record> records;
};

// Reads the blocks at the start of pack `path` in order, hands each but the last to `apply`,
// and returns the last. A block that is not whole ends them: only the round a crash
// interrupted leaves one, since each round flushes before the next one writes.
Result<std::optional<ScannedBlock>> ScanPack(const fs::path& path, int fd,
                                             const std::function<void(ScannedBlock&)>& apply) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Errorf("inspecting {}: {}", path.string(), ErrnoText(errno));
  }
  const auto file_size = static_cast<uint64_t>(st.st_size);
  std::optional<ScannedBlock> last;
  std::vector<uint8_t> bytes;
  for (uint64_t at = 0;;) {
    uint8_t header[kBlockHeader];
    QEL_TRY_ASSIGN(size_t got, ReadAt(fd, header, kBlockHeader, at));
    if (got < kBlockHeader || GetU32LE(header) != kBlockMagic) {
      return last;
    }
    uint64_t length = GetU32LE(header + 8);
    uint64_t sequence = GetU64LE(header + 16);
    if (length > kRecordArea || length > file_size - at - kBlockHeader ||
        (last && sequence <= last->sequence)) {
      return last;
    }
    bytes.resize(kBlockHeader + length);
    QEL_TRY_ASSIGN(size_t n, ReadAt(fd, bytes.data(), bytes.size(), at));
    if (n != bytes.size() ||
        BlockWriter::BlockChecksum(bytes.data(), bytes.size()) != GetU32LE(header + 12)) {
      return last;
    }
    auto records = ParseBlock(bytes.data() + kBlockHeader, length, sequence);
    if (!records) {
      return Errorf("{} holds a record that does not parse at offset {}", path.string(), at);
    }
    if (last) {
      apply(*last);
    }
    last = ScannedBlock{at, at + bytes.size(), sequence, std::move(*records)};
    at = last->end;
  }
}

}  // namespace

Result<std::unique_ptr<PackObjectStore>> PackObjectStore::Open(const fs::path& dir,
                                                               uint64_t pack_bytes) {
  auto fail = [&](std::string_view reason) {
    return Errorf("cannot open the object store in {}: {}", dir.string(), reason);
  };
  const fs::path packs = dir / "packs";
  std::error_code ec;
  fs::create_directories(packs, ec);
  if (ec) {
    return fail(ec.message());
  }
  // The new directories must outlive a crash of the machine as the records in them do.
  for (const fs::path& d : {dir.parent_path(), dir, packs}) {
    if (auto r = SyncDirectory(d); !r) {
      return fail(r.error().message());
    }
  }
  auto numbers = NumberedFiles(packs, ".pack");
  if (!numbers) {
    return fail(numbers.error().message());
  }
  // Writing resumes in a new pack: the end of the last one may hold bytes of publications a
  // crash interrupted, which nothing refers to.
  uint64_t next_pack = numbers->empty() ? 1 : numbers->back() + 1;

  Index index;
  std::map<std::string, uint64_t> removed;
  auto apply = [&](ScannedBlock& b) {
    for (Record& r : b.records) {
      Apply(std::move(r), b.sequence, index, removed);
    }
  };
  uint64_t last_sequence = 0;
  std::map<uint64_t, UniqueFd> readers;
  auto reader = [&](uint64_t number) -> Result<int> {
    auto it = readers.find(number);
    if (it == readers.end()) {
      fs::path path = packs / PackFileName(number);
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        return Errorf("opening {}: {}", path.string(), ErrnoText(errno));
      }
      it = readers.emplace(number, std::move(fd)).first;
    }
    return it->second.get();
  };
  // Whether the bytes `r` records are on disk as they were written.
  auto whole = [&](const Record& r) -> Result<bool> {
    QEL_TRY_ASSIGN(int fd, reader(r.at.pack));
    std::vector<uint8_t> data(r.at.size);
    QEL_TRY_ASSIGN(size_t n, ReadAt(fd, data.data(), data.size(), r.at.offset));
    return n == data.size() && ObjectChecksum(data) == r.checksum;
  };
  // Where a start writes a block that marks everything before it checked.
  std::vector<std::pair<uint64_t, uint64_t>> seals;
  for (uint64_t number : *numbers) {
    fs::path path = packs / PackFileName(number);
    auto fd = reader(number);
    if (!fd) {
      return fail(fd.error().message());
    }
    auto last = ScanPack(path, *fd, apply);
    if (!last) {
      return fail(last.error().message());
    }
    if (!*last) {
      continue;
    }
    ScannedBlock& block = **last;
    last_sequence = std::max(last_sequence, block.sequence);
    // The last block of a pack may be of a round whose flush a crash interrupted: its records
    // count only if the bytes they refer to are whole.
    bool kept = true;
    bool checked = false;
    for (const Record& r : block.records) {
      if (r.kind == kPut) {
        auto ok = whole(r);
        if (!ok) {
          return fail(ok.error().message());
        }
        kept = kept && *ok;
        checked = true;
      }
    }
    if (kept) {
      apply(block);
    }
    if (checked) {
      seals.emplace_back(number, kept ? block.end : block.offset);
    }
  }
  readers.clear();

  // Stores of earlier versions kept the index in SQLite: its records are taken over into a pack
  // of their own, then the database is removed.
  const fs::path sqlite_index = dir / "index.db";
  if (fs::exists(sqlite_index, ec)) {
    std::vector<Record> records;
    if (auto r = ReadSqliteIndex(sqlite_index, records); !r) {
      return fail(r.error().message());
    }
    fs::path path = packs / PackFileName(next_pack++);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      return fail(fmt::format("creating {}: {}", path.string(), ErrnoText(errno)));
    }
    uint64_t at = 0;
    for (size_t i = 0; i < records.size();) {
      BlockWriter block(++last_sequence, 0);
      size_t first = i;
      for (; i < records.size() && block.size() < kTakeOverBlockBytes; ++i) {
        block.Put(records[i].name, records[i].at, std::nullopt);
      }
      ByteSpan bytes = block.Finish();
      if (auto r = WriteAllAt(fd.get(), bytes, at); !r) {
        return fail(fmt::format("writing {}: {}", path.string(), r.error().message()));
      }
      at += bytes.size();
      for (size_t k = first; k < i; ++k) {
        Apply(std::move(records[k]), last_sequence, index, removed);
      }
    }
    if (::fdatasync(fd.get()) != 0) {
      return fail(fmt::format("flushing {}: {}", path.string(), ErrnoText(errno)));
    }
    if (auto r = SyncDirectory(packs); !r) {
      return fail(r.error().message());
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(fs::path(sqlite_index.string() + suffix), ec);
    }
  }

  // Once checked, a pack's last block is followed by a mark, so that later starts need not read
  // its objects again; a block found wanting is overwritten by it.
  for (const auto& [number, offset] : seals) {
    fs::path path = packs / PackFileName(number);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    BlockWriter seal(++last_sequence, kChecked);
    if (!fd.valid() || !WriteAllAt(fd.get(), seal.Finish(), offset) || ::fdatasync(fd.get()) != 0) {
      return fail(fmt::format("marking {} checked: {}", path.string(), ErrnoText(errno)));
    }
  }
  try {
    auto impl =
        std::make_unique<Impl>(dir, std::move(index), pack_bytes, next_pack, last_sequence + 1);
    return std::unique_ptr<PackObjectStore>(new PackObjectStore(std::move(impl)));
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

PackObjectStore::PackObjectStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PackObjectStore::~PackObjectStore() = default;

Result<void> PackObjectStore::Publish(const std::string& name, ByteSpan data) {
  auto entry = impl_->Append(name, data);
  if (!entry) {
    return Errorf("storing {}: {}", name, entry.error().message());
  }
  std::vector<Impl::Entry> entries;
  entries.push_back(std::move(*entry));
  if (auto r = impl_->Commit(std::move(entries)); !r) {
    return Errorf("storing {}: {}", name, r.error().message());
  }
  return {};
}

std::shared_ptr<void> PackObjectStore::Announce(uint64_t source) const {
  return impl_->Announce(source);
}

void PackObjectStore::PublishLater(const std::string& name, ByteSpan data, PublishedFn done) {
  PublishWhenDurable(name, data, std::nullopt, std::move(done));
}

void PackObjectStore::PublishCheckedLater(const std::string& name, ByteSpan data, SharedBytes plain,
                                          const castore::ChunkID& id, PublishedFn done) {
  PublishWhenDurable(name, data, Check{std::move(plain), id}, std::move(done));
}

void PackObjectStore::PublishWhenDurable(const std::string& name, ByteSpan data,
                                         std::optional<Check> check, PublishedFn done) {
  auto entry = impl_->Append(name, data);
  if (!entry) {
    done(Errorf("storing {}: {}", name, entry.error().message()));
    return;
  }
  std::vector<Impl::Entry> entries;
  entries.push_back(std::move(*entry));
  impl_->CommitLater(
      std::move(entries),
      [name, done = std::move(done)](Result<void> r) {
        if (!r && r.error().kind() == ErrorKind::ChunkInvalid) {
          done(std::move(r));  // the check's own error, as the caller knows it
        } else if (!r) {
          done(Errorf("storing {}: {}", name, r.error().message()));
        } else {
          done(Result<void>{});
        }
      },
      std::move(check));
}

Result<void> PackObjectStore::PublishAll(std::span<const NamedObject> objects) {
  std::vector<Impl::Entry> entries;
  for (const NamedObject& o : objects) {
    auto entry = impl_->Append(
        o.name, ByteSpan(reinterpret_cast<const uint8_t*>(o.data.data()), o.data.size()));
    if (!entry) {
      return Errorf("storing {} objects: {}", objects.size(), entry.error().message());
    }
    entries.push_back(std::move(*entry));
  }
  if (auto r = impl_->Commit(std::move(entries)); !r) {
    return Errorf("storing {} objects: {}", objects.size(), r.error().message());
  }
  return {};
}

Result<std::optional<std::string>> PackObjectStore::Read(const std::string& name,
                                                         uint64_t max_size) const {
  QEL_TRY_ASSIGN(std::optional<Impl::Located> located, impl_->Locate(name, max_size));
  if (!located) {
    return std::nullopt;
  }
  return Impl::ReadLocated(name, *located);
}

Result<std::optional<ObjectStore::Sendable>> PackObjectStore::ReadForSending(
    const std::string& name, uint64_t max_size) const {
  QEL_TRY_ASSIGN(std::optional<Impl::Located> located, impl_->Locate(name, max_size));
  if (!located) {
    return std::nullopt;
  }
  const Location& at = located->at;
  Sendable out;
  out.size = at.size;
  // A descriptor of the reply's own: the pack's may be closed while the reply is being sent.
  out.file = UniqueFd(::fcntl(located->pack->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!out.file.valid()) {
    if (errno != EMFILE && errno != ENFILE) {
      return Errorf("reading {}: {}", name, ErrnoText(errno));
    }
    // Out of descriptors for the moment: the bytes go through memory.
    QEL_TRY_ASSIGN(out.bytes, Impl::ReadLocated(name, *located));
    return out;
  }
  // A pack cut short would otherwise show only as a reply cut short.
  struct stat st {};
  if (::fstat(out.file.get(), &st) != 0) {
    return Errorf("reading {}: {}", name, ErrnoText(errno));
  }
  if (static_cast<uint64_t>(st.st_size) < at.offset + at.size) {
    return Errorf("reading {}: pack {} ends before the object does", name, PackFileName(at.pack));
  }
  out.offset = at.offset;
  return out;
}

Result<std::optional<uint64_t>> PackObjectStore::Size(const std::string& name) const {
  std::optional<Location> found = impl_->Find(name);
  if (!found) {
    return std::nullopt;
  }
  return found->size;
}

Result<void> PackObjectStore::Remove(const std::string& name) {
  if (name.size() > kMaxName) {
    return {};  // no record, hence no object, has such a name
  }
  std::vector<Impl::Entry> entries;
  entries.push_back({name, std::nullopt, 0, nullptr});
  if (auto r = impl_->Commit(std::move(entries)); !r) {
    return Errorf("removing {}: {}", name, r.error().message());
  }
  return {};
}

Result<void> PackObjectStore::List(std::string_view prefix, const ListFn& each) const {
  return impl_->List(prefix, each);
}

}  // namespace qel::server
