#include "server/pack_object_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "qel/base/endian.hpp"
#include "qel/base/io.hpp"

namespace qel::server {
namespace {

namespace fs = std::filesystem;

// A block of the record log: a header, then the records of one commit round.
//   magic u32 | flags u32 | body length u32 | CRC-32C of flags, length and body u32 | body
// A record: kind u8 (kPut, kRemove) | name length u16 | name | for kPut: pack, offset, size u64.
constexpr uint32_t kBlockMagic = 0x52'4c'45'51;  // "QELR"
constexpr size_t kBlockHeader = 16;
// The block starts the whole index over: every record before it is superseded.
constexpr uint32_t kWholeIndex = 1;
constexpr uint8_t kPut = 1;
constexpr uint8_t kRemove = 2;
constexpr size_t kMaxName = 0xFFFF;
// Bodies of the blocks that rewrite the whole index at start are cut at about this size.
constexpr size_t kSnapshotBlockBytes = size_t{1} << 20;

std::string PackFileName(uint64_t number) { return fmt::format("{:08}.pack", number); }
std::string LogFileName(uint64_t number) { return fmt::format("{:08}.log", number); }

// The numbers of the files "<8 digits><suffix>" in `dir`, ascending.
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

uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t size) {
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

struct Location {
  uint64_t pack = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

using Index = std::map<std::string, Location, std::less<>>;

// Builds one block of the record log.
class BlockWriter {
 public:
  explicit BlockWriter(uint32_t flags) : bytes_(kBlockHeader, '\0'), flags_(flags) {}

  void Put(std::string_view name, const Location& at) {
    Name(kPut, name);
    for (uint64_t v : {at.pack, at.offset, at.size}) {
      uint8_t b[8];
      PutU64LE(b, v);
      bytes_.append(reinterpret_cast<const char*>(b), 8);
    }
  }

  void Remove(std::string_view name) { Name(kRemove, name); }

  size_t body_size() const { return bytes_.size() - kBlockHeader; }

  // The finished block.
  ByteSpan Finish() {
    auto* p = reinterpret_cast<uint8_t*>(bytes_.data());
    PutU32LE(p, kBlockMagic);
    PutU32LE(p + 4, flags_);
    PutU32LE(p + 8, static_cast<uint32_t>(body_size()));
    // The checksum covers flags and length (bytes 4..11) and the body, not itself.
    uint32_t crc = Crc32c(0, p + 4, 8);
    crc = Crc32c(crc, p + kBlockHeader, body_size());
    PutU32LE(p + 12, crc);
    return ByteSpan(p, bytes_.size());
  }

 private:
  void Name(uint8_t kind, std::string_view name) {
    bytes_.push_back(static_cast<char>(kind));
    uint16_t n = static_cast<uint16_t>(name.size());
    bytes_.push_back(static_cast<char>(n & 0xFF));
    bytes_.push_back(static_cast<char>(n >> 8));
    bytes_.append(name);
  }

  std::string bytes_;
  uint32_t flags_;
};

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

// Applies the records of one block body to `index`; false when the body does not parse.
bool ApplyBlock(const std::string& body, Index& index) {
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* end = p + body.size();
  while (p < end) {
    if (end - p < 3) {
      return false;
    }
    uint8_t kind = p[0];
    size_t n = static_cast<size_t>(p[1]) | static_cast<size_t>(p[2]) << 8;
    p += 3;
    if (static_cast<size_t>(end - p) < n) {
      return false;
    }
    std::string name(reinterpret_cast<const char*>(p), n);
    p += n;
    if (kind == kRemove) {
      index.erase(name);
    } else if (kind == kPut && end - p >= 24) {
      Location at{GetU64LE(p), GetU64LE(p + 8), GetU64LE(p + 16)};
      p += 24;
      index.insert_or_assign(std::move(name), at);
    } else {
      return false;
    }
  }
  return true;
}

// Replays the log `path` into `index`. A block that is not whole ends the log: it can only be
// the last round, interrupted by a crash before it was flushed, since every round is flushed
// before the next one writes. The first block, flushed before the log got its name, must be
// whole.
Result<void> ReplayLog(const fs::path& path, Index& index) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Errorf("opening {}: {}", path.string(), ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Errorf("inspecting {}: {}", path.string(), ErrnoText(errno));
  }
  const auto file_size = static_cast<uint64_t>(st.st_size);
  uint64_t at = 0;
  std::string body;
  for (bool first = true;; first = false) {
    uint8_t header[kBlockHeader];
    QEL_TRY_ASSIGN(size_t got, ReadAt(fd.get(), header, kBlockHeader, at));
    bool whole = got == kBlockHeader && GetU32LE(header) == kBlockMagic &&
                 GetU32LE(header + 8) <= file_size - at - kBlockHeader;
    if (whole) {
      body.resize(GetU32LE(header + 8));
      QEL_TRY_ASSIGN(size_t n, ReadAt(fd.get(), reinterpret_cast<uint8_t*>(body.data()),
                                      body.size(), at + kBlockHeader));
      uint32_t crc = Crc32c(0, header + 4, 8);
      crc = Crc32c(crc, reinterpret_cast<const uint8_t*>(body.data()), body.size());
      whole = n == body.size() && crc == GetU32LE(header + 12);
    }
    if (!whole) {
      if (first) {
        return Errorf("{} is not a record log", path.string());
      }
      return {};
    }
    if ((GetU32LE(header + 4) & kWholeIndex) != 0) {
      index.clear();
    }
    if (!ApplyBlock(body, index)) {
      return Errorf("{} holds a record that does not parse at offset {}", path.string(), at);
    }
    at += kBlockHeader + body.size();
  }
}

// Adds the objects recorded in the SQLite index `db` of an earlier version to `index`.
Result<void> ImportSqliteIndex(const fs::path& db, Index& index) {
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
    std::string name(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(rows, 0)));
    index.insert_or_assign(std::move(name),
                           Location{static_cast<uint64_t>(sqlite3_column_int64(rows, 1)),
                                    static_cast<uint64_t>(sqlite3_column_int64(rows, 2)),
                                    static_cast<uint64_t>(sqlite3_column_int64(rows, 3))});
  }
  if (rc != SQLITE_DONE) {
    return failure();
  }
  sqlite3_finalize(rows);
  sqlite3_close_v2(handle);
  return {};
}

// Creates log `number` in `dir` holding `blocks`, flushed before it gets its name, and returns
// it open for appending with the offset of its end.
Result<std::pair<UniqueFd, uint64_t>> CreateLog(const fs::path& dir, uint64_t number,
                                                std::vector<BlockWriter>& blocks) {
  fs::path path = dir / LogFileName(number);
  fs::path tmp = dir / (LogFileName(number) + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return Errorf("creating {}: {}", tmp.string(), ErrnoText(errno));
  }
  uint64_t end = 0;
  for (BlockWriter& b : blocks) {
    ByteSpan bytes = b.Finish();
    if (auto r = WriteAllAt(fd.get(), bytes, end); !r) {
      return Errorf("writing {}: {}", tmp.string(), r.error().message());
    }
    end += bytes.size();
  }
  if (::fdatasync(fd.get()) != 0) {
    return Errorf("flushing {}: {}", tmp.string(), ErrnoText(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("renaming {}: {}", tmp.string(), ErrnoText(errno));
  }
  QEL_TRY(SyncDirectory(dir));
  return std::pair{std::move(fd), end};
}

}  // namespace

class PackObjectStore::Impl {
 public:
  // A change of the index: an object recorded at its location, or a name removed.
  struct Entry {
    std::string name;
    std::optional<Location> location;  // nullopt: remove
    std::shared_ptr<UniqueFd> pack;    // the pack holding the bytes, flushed before recording
  };

  Impl(fs::path dir, Index index, UniqueFd log, uint64_t log_end, uint64_t next_log,
       uint64_t pack_bytes, uint64_t next_pack)
      : dir_(std::move(dir)),
        pack_bytes_(pack_bytes),
        next_pack_(next_pack),
        index_(std::move(index)),
        log_(std::move(log)),
        log_end_(log_end),
        next_log_(next_log) {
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
    std::shared_ptr<UniqueFd> fd;
    Location at;
    {
      std::lock_guard lock(packs_mu_);
      if (!writing_ || (end_ > 0 && end_ + data.size() > pack_bytes_)) {
        QEL_TRY(StartPack());
      }
      at = Location{writing_number_, end_, data.size()};
      end_ += data.size();
      fd = writing_;
    }
    QEL_TRY(WriteAllAt(fd->get(), data, at.offset));
    return Entry{std::move(name), at, std::move(fd)};
  }

  // Hands `entries` to the commit thread and waits until they are durable and visible.
  Result<void> Commit(std::vector<Entry> entries) {
    Request request{std::move(entries), false, std::nullopt};
    std::unique_lock lock(commit_mu_);
    incoming_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&] { return request.done; });
    if (request.error) {
      return Fail(std::move(*request.error));
    }
    return {};
  }

  std::optional<Location> Find(const std::string& name) const {
    std::shared_lock lock(index_mu_);
    auto it = index_.find(name);
    if (it == index_.end()) {
      return std::nullopt;
    }
    return it->second;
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
  Result<std::shared_ptr<UniqueFd>> PackForReading(uint64_t number) const {
    std::lock_guard lock(packs_mu_);
    auto it = readable_.find(number);
    if (it != readable_.end()) {
      return it->second;
    }
    fs::path path = dir_ / "packs" / PackFileName(number);
    auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd->valid()) {
      return Errorf("opening {}: {}", path.string(), ErrnoText(errno));
    }
    readable_.emplace(number, fd);
    return fd;
  }

 private:
  struct Request {
    std::vector<Entry> entries;
    bool done = false;
    std::optional<Error> error;
  };

  // Opens the next pack file for writing and makes its name durable, so that records pointing
  // into it never outlive it. Called with packs_mu_ held.
  Result<void> StartPack() {
    uint64_t number = next_pack_++;
    fs::path packs = dir_ / "packs";
    fs::path path = packs / PackFileName(number);
    auto fd = std::make_shared<UniqueFd>(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd->valid()) {
      return Errorf("creating {}: {}", path.string(), ErrnoText(errno));
    }
    QEL_TRY(SyncDirectory(packs));
    writing_ = fd;
    writing_number_ = number;
    end_ = 0;
    readable_.emplace(number, fd);
    return {};
  }

  void Run() {
    std::unique_lock lock(commit_mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !incoming_.empty() || stopping_; });
      if (incoming_.empty()) {
        return;  // stopping with nobody waiting
      }
      std::vector<Request*> round;
      round.swap(incoming_);
      lock.unlock();
      std::optional<Error> failure = Flush(round);
      lock.lock();
      for (Request* r : round) {
        r->error = failure;
        r->done = true;
      }
      done_.notify_all();
    }
  }

  // Makes the bytes of the round's publications durable, then appends their records to the log
  // and flushes it, then shows them to readers.
  std::optional<Error> Flush(const std::vector<Request*>& round) {
    // Each pack written by the round's publications, once; their writes completed before they
    // joined the round.
    std::set<std::shared_ptr<UniqueFd>> to_sync;
    BlockWriter block(0);
    for (const Request* r : round) {
      for (const Entry& e : r->entries) {
        if (e.pack) {
          to_sync.insert(e.pack);
        }
        if (e.location) {
          block.Put(e.name, *e.location);
        } else {
          block.Remove(e.name);
        }
      }
    }
    for (const auto& fd : to_sync) {
      if (::fdatasync(fd->get()) != 0) {
        int err = errno;
        // After a failed flush the kernel may drop the pages it could not write and report
        // success next time: nothing more goes into this pack.
        std::lock_guard lock(packs_mu_);
        if (writing_ == fd) {
          writing_.reset();
        }
        return Error(fmt::format("flushing a pack file: {}", ErrnoText(err)));
      }
    }
    if (auto r = AppendToLog(block); !r) {
      return std::move(r).error();
    }
    std::unique_lock lock(index_mu_);
    for (const Request* r : round) {
      for (const Entry& e : r->entries) {
        if (e.location) {
          index_.insert_or_assign(e.name, *e.location);
        } else {
          index_.erase(e.name);
        }
      }
    }
    return std::nullopt;
  }

  // Appends `block` to the log and flushes it. A log whose write or flush failed is left as it
  // is, its last block in doubt, and the next round starts a new one.
  Result<void> AppendToLog(BlockWriter& block) {
    fs::path records = dir_ / "records";
    if (!log_.valid()) {
      std::vector<BlockWriter> empty(1, BlockWriter(0));
      QEL_TRY_ASSIGN(auto created, CreateLog(records, next_log_, empty));
      ++next_log_;
      log_ = std::move(created.first);
      log_end_ = created.second;
    }
    ByteSpan bytes = block.Finish();
    auto written = WriteAllAt(log_.get(), bytes, log_end_);
    if (!written || ::fdatasync(log_.get()) != 0) {
      std::string reason = !written ? written.error().message() : ErrnoText(errno);
      log_ = UniqueFd();
      return Errorf("recording in {}: {}", records.string(), reason);
    }
    log_end_ += bytes.size();
    return {};
  }

  fs::path dir_;
  uint64_t pack_bytes_;

  // Guards the pack files: the one being filled and the descriptors open for reading.
  mutable std::mutex packs_mu_;
  std::shared_ptr<UniqueFd> writing_;
  uint64_t writing_number_ = 0;
  uint64_t end_ = 0;
  uint64_t next_pack_;
  mutable std::map<uint64_t, std::shared_ptr<UniqueFd>> readable_;

  // Every durable object, by name; changed by the commit thread only.
  mutable std::shared_mutex index_mu_;
  Index index_;

  // The log the commit thread appends to.
  UniqueFd log_;
  uint64_t log_end_;
  uint64_t next_log_;

  std::mutex commit_mu_;
  std::condition_variable wake_;    // the thread waits here for work or the stop
  std::condition_variable done_;    // publications wait here for their round
  std::vector<Request*> incoming_;  // waiting for the next round
  bool stopping_ = false;
  std::thread thread_;  // last: it starts in the constructor and uses the members above
};

Result<std::unique_ptr<PackObjectStore>> PackObjectStore::Open(const fs::path& dir,
                                                               uint64_t pack_bytes) {
  auto fail = [&](std::string_view reason) {
    return Errorf("cannot open the object store in {}: {}", dir.string(), reason);
  };
  const fs::path packs = dir / "packs";
  const fs::path records = dir / "records";
  std::error_code ec;
  fs::create_directories(packs, ec);
  if (!ec) {
    fs::create_directories(records, ec);
  }
  if (ec) {
    return fail(ec.message());
  }
  // The new directories must outlive a crash of the machine as the records in them do.
  for (const fs::path& d : {dir.parent_path(), dir, packs, records}) {
    if (auto r = SyncDirectory(d); !r) {
      return fail(r.error().message());
    }
  }
  // Writing resumes in a new pack: the end of the last one may hold bytes of publications a
  // crash interrupted, which nothing refers to.
  auto pack_numbers = NumberedFiles(packs, ".pack");
  if (!pack_numbers) {
    return fail(pack_numbers.error().message());
  }
  uint64_t next_pack = pack_numbers->empty() ? 1 : pack_numbers->back() + 1;

  // The index is the replay of the logs in order. A log being written when a crash came may end
  // in a torn block; a log still named ".tmp" was never complete and is dropped.
  auto log_numbers = NumberedFiles(records, ".log");
  if (!log_numbers) {
    return fail(log_numbers.error().message());
  }
  Index index;
  // Stores of earlier versions kept the index in SQLite: read once into the first log. Once a
  // log exists it holds those records already, and the database is only left to remove.
  const fs::path sqlite_index = dir / "index.db";
  const bool had_sqlite_index = fs::exists(sqlite_index, ec);
  if (had_sqlite_index && log_numbers->empty()) {
    if (auto r = ImportSqliteIndex(sqlite_index, index); !r) {
      return fail(r.error().message());
    }
  }
  for (uint64_t n : *log_numbers) {
    if (auto r = ReplayLog(records / LogFileName(n), index); !r) {
      return fail(r.error().message());
    }
  }
  // The index is written anew into the next log, which takes the place of the ones replayed:
  // start-up then reads only live records, and appending never follows a torn block.
  uint64_t log_number = log_numbers->empty() ? 1 : log_numbers->back() + 1;
  std::vector<BlockWriter> blocks(1, BlockWriter(kWholeIndex));
  for (const auto& [name, at] : index) {
    if (blocks.back().body_size() >= kSnapshotBlockBytes) {
      blocks.emplace_back(0);
    }
    blocks.back().Put(name, at);
  }
  auto log = CreateLog(records, log_number, blocks);
  blocks.clear();
  if (!log) {
    return fail(log.error().message());
  }
  for (uint64_t n : *log_numbers) {
    fs::remove(records / LogFileName(n), ec);
  }
  if (had_sqlite_index) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(fs::path(sqlite_index.string() + suffix), ec);
    }
  }
  for (auto it = fs::directory_iterator(records, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".tmp") {
      fs::remove(it->path(), ec);
    }
  }
  try {
    auto impl = std::make_unique<Impl>(dir, std::move(index), std::move(log->first), log->second,
                                       log_number + 1, pack_bytes, next_pack);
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
  std::optional<Location> found = impl_->Find(name);
  if (!found) {
    return std::nullopt;
  }
  const Location& at = *found;
  if (at.size > max_size) {
    return Errorf("{} is larger than {} bytes", name, max_size);
  }
  auto fd = impl_->PackForReading(at.pack);
  if (!fd) {
    return Errorf("reading {}: {}", name, fd.error().message());
  }
  std::string out(at.size, '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread((*fd)->get(), out.data() + done, out.size() - done,
                        static_cast<off_t>(at.offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Errorf("reading {}: {}", name, ErrnoText(errno));
    }
    if (n == 0) {
      return Errorf("reading {}: pack {} ends before the object does", name, PackFileName(at.pack));
    }
    done += static_cast<size_t>(n);
  }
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
  entries.push_back({name, std::nullopt, nullptr});
  if (auto r = impl_->Commit(std::move(entries)); !r) {
    return Errorf("removing {}: {}", name, r.error().message());
  }
  return {};
}

Result<void> PackObjectStore::List(std::string_view prefix, const ListFn& each) const {
  return impl_->List(prefix, each);
}

}  // namespace qel::server
