#include "server/pack_object_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

#include "server/diag.hpp"
#include "server/pack_format.hpp"
#include "server/recent_uploaders.hpp"
#include <sqlite3.h>

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/digest.hpp"

namespace qel::server {
namespace {

namespace fs = std::filesystem;

using pack::Block;
using pack::BlockWriter;
using pack::kMaxName;
using pack::kRecordArea;
using pack::Location;
using pack::ObjectChecksum;
using pack::PackFileName;
using pack::ReadAt;
using pack::Record;
using pack::SyncDirectory;
using pack::WriteAllAt;

using pack::Apply;
using pack::Index;
using pack::SamePlace;

// Blocks that take over an earlier index are cut at about this size.
constexpr size_t kTakeOverBlockBytes = size_t{1} << 20;
// How long a round waits for publications to share its flush, and how many it gathers at most
// before flushing at once. A flush costs about a hundred microseconds of processor time and a few
// hundred of waiting whatever it holds; a connection that was answered sends its next upload
// within a millisecond or two when the processors are busy. Rounds of eight instead of three cut
// the server's processor time per pushed gigabyte by about a tenth.
constexpr auto kGatherWait = std::chrono::microseconds(2000);
constexpr size_t kGatherRound = 8;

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
    r.kind = pack::kPutUnchecked;
    r.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(rows, 0)));
    r.at.pack = static_cast<uint64_t>(sqlite3_column_int64(rows, 1));
    r.at.offset = static_cast<uint64_t>(sqlite3_column_int64(rows, 2));
    r.at.size = static_cast<uint64_t>(sqlite3_column_int64(rows, 3));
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

  // A change of the index: an object recorded at its location, a name removed, or the put of a
  // name at one place voided.
  struct Entry {
    std::string name;
    pack::RecordKind kind = pack::kPut;  // kPut, kRemove or kVoid
    Location location;  // kPut: where the bytes went, with their checksum; kVoid: the put voided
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
      at.pack = writing_->number;
      at.offset = end_;
      at.size = data.size();
      end_ += data.size();
      pack = writing_;
    }
    QEL_TRY(WriteAllAt(pack->fd.get(), data, at.offset));
    at.checksum = ObjectChecksum(data);
    at.checked = true;
    return Entry{std::move(name), pack::kPut, at, std::move(pack)};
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

  // The bytes of a located object, read from its pack; nullopt when they are not whole (the
  // pack ends before them, or they fail their checksum), and the object was taken out of service.
  Result<std::optional<std::string>> ReadLocated(const std::string& name, const Located& l) {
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
      TakeOutOfService(name, l.at, EndsBefore(l.at));
      return std::nullopt;
    }
    if (l.at.checked && ObjectChecksum(ByteSpan(reinterpret_cast<const uint8_t*>(out.data()),
                                                out.size())) != l.at.checksum) {
      TakeOutOfService(name, l.at, Mismatch(l.at));
      return std::nullopt;
    }
    return out;
  }

  // Whether the bytes of a located object are whole, read a piece at a time without keeping
  // them; when they are not, the object was taken out of service. Bytes recorded without a
  // checksum are only measured.
  Result<bool> CheckLocated(const std::string& name, const Located& l) {
    if (!l.at.checked) {
      struct stat st {};
      if (::fstat(l.pack->fd.get(), &st) != 0) {
        return Errorf("reading {}: {}", name, ErrnoText(errno));
      }
      if (static_cast<uint64_t>(st.st_size) < l.at.offset + l.at.size) {
        TakeOutOfService(name, l.at, EndsBefore(l.at));
        return false;
      }
      return true;
    }
    auto sum = pack::ObjectChecksumAt(l.pack->fd.get(), l.at.offset, l.at.size);
    if (!sum) {
      return Errorf("reading {}: {}", name, sum.error().message());
    }
    if (!*sum || **sum != l.at.checksum) {
      TakeOutOfService(name, l.at, *sum ? Mismatch(l.at) : EndsBefore(l.at));
      return false;
    }
    return true;
  }

  // Takes object `name` out of service if it is still the one at `at`: from now on it is
  // absent, and a void record keeps it so across starts (its bytes stay where they are). A
  // publication of the name since then is left alone. Logs the object and `reason`.
  void TakeOutOfService(const std::string& name, const Location& at, std::string_view reason) {
    {
      std::unique_lock lock(index_mu_);
      auto it = index_.find(name);
      if (it == index_.end() || !SamePlace(it->second, at.pack, at.offset)) {
        return;  // replaced, or taken out already
      }
      lookup_.erase(it->first);
      index_.erase(it);
    }
    Diag("taking {} out of service: {}", name, reason);
    std::vector<Entry> entries;
    entries.push_back(Entry{name, pack::kVoid, at, nullptr});
    CommitLater(std::move(entries), [name](Result<void> recorded) {
      if (!recorded) {
        Diag("recording that {} is out of service: {}", name, recorded.error().message());
      }
    });
  }

  static std::string EndsBefore(const Location& at) {
    return fmt::format("pack {} ends before its {} bytes at offset {} do", PackFileName(at.pack),
                       at.size, at.offset);
  }
  static std::string Mismatch(const Location& at) {
    return fmt::format("its {} bytes in pack {} at offset {} do not match their checksum", at.size,
                       PackFileName(at.pack), at.offset);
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
        switch (e.kind) {
          case pack::kPut:
            block.Put(e.name, e.location, e.location.checksum);
            break;
          case pack::kVoid:
            block.Void(e.name, e.location.pack, e.location.offset);
            break;
          default:
            block.Remove(e.name);
            break;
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
        if (e.kind == pack::kPut) {
          Location at = e.location;
          at.sequence = sequence;
          auto [it, inserted] = index_.insert_or_assign(e.name, at);
          if (inserted) {
            lookup_.emplace(it->first, &it->second);
          }
        } else if (auto it = index_.find(e.name);
                   it != index_.end() &&
                   (e.kind == pack::kRemove ||
                    SamePlace(it->second, e.location.pack, e.location.offset))) {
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

  // Every durable object, by name; changed by the commit thread, and by whoever finds an object
  // damaged (which only removes it). The names share long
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

// A seal a start writes at the end of a pack's blocks: the puts of the pack's last block that it
// found damaged, and the torn round it skips.
struct Seal {
  uint64_t number = 0;
  uint64_t offset = 0;
  std::vector<Record> voids;
  std::optional<uint64_t> torn_at;
};

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    out += out.empty() ? "" : ", ";
    out += n;
  }
  return out;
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
  auto numbers = pack::NumberedFiles(packs, ".pack");
  if (!numbers) {
    return fail(numbers.error().message());
  }
  auto salvaged_list = pack::NumberedFiles(packs, ".salvaged");
  if (!salvaged_list) {
    return fail(salvaged_list.error().message());
  }
  // Packs whose records a salvage has replaced: their bytes are read, their record areas not.
  const std::set<uint64_t> salvaged(salvaged_list->begin(), salvaged_list->end());
  // Writing resumes in a new pack: the end of the last one may hold bytes of publications a
  // crash interrupted, which nothing refers to.
  uint64_t next_pack = numbers->empty() ? 1 : numbers->back() + 1;

  Index index;
  std::map<std::string, uint64_t> removed;
  uint64_t last_sequence = 0;
  auto apply = [&](Block& b) {
    last_sequence = std::max(last_sequence, b.sequence);
    for (Record& r : b.records) {
      Apply(std::move(r), b.sequence, index, removed);
    }
  };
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
  // Whether the bytes `at` records are on disk as they were written.
  auto whole = [&](const Location& at) -> Result<bool> {
    auto fd = reader(at.pack);
    if (!fd) {
      return false;  // the pack file is gone
    }
    QEL_TRY_ASSIGN(std::optional<uint32_t> sum, pack::ObjectChecksumAt(*fd, at.offset, at.size));
    return sum == at.checksum;
  };
  std::map<uint64_t, uint64_t> sizes;  // of each pack file
  std::vector<Seal> seals;
  std::vector<std::string> damaged;
  for (uint64_t number : *numbers) {
    fs::path path = packs / PackFileName(number);
    auto fd = reader(number);
    if (!fd) {
      return fail(fd.error().message());
    }
    if (salvaged.contains(number)) {
      struct stat st {};
      if (::fstat(*fd, &st) != 0) {
        return fail(fmt::format("inspecting {}: {}", path.string(), ErrnoText(errno)));
      }
      sizes[number] = static_cast<uint64_t>(st.st_size);
      continue;
    }
    auto scan = pack::ScanPack(number, *fd, number == numbers->back(), apply);
    if (!scan) {
      return fail(scan.error().message());
    }
    sizes[number] = scan->file_size;
    if (scan->damaged_at) {
      damaged.push_back(fmt::format("the record area of pack {} is damaged at offset {}",
                                    path.string(), *scan->damaged_at));
      continue;
    }
    if (scan->seal) {
      last_sequence = std::max(last_sequence, scan->seal->sequence);
    }
    if (scan->torn_at && !scan->seal) {
      Diag("{}: skipping the round a crash cut short at offset {} of its record area{}",
           path.string(), *scan->torn_at,
           scan->torn_names.empty() ? std::string() : "; it named " + JoinNames(scan->torn_names));
    }
    Seal seal{number, scan->end, {}, scan->seal ? std::nullopt : scan->torn_at};
    bool checked = false;
    if (scan->last) {
      Block& block = *scan->last;
      if (scan->seal) {
        // Checked by an earlier start: what it found damaged is voided by its seal.
        seal.voids = scan->seal->records;
      } else {
        // The last block may be of a round whose flush a crash interrupted, or its objects may
        // have been damaged since: each put counts only if its bytes are whole.
        for (const Record& r : block.records) {
          if (r.kind != pack::kPut) {
            continue;
          }
          checked = true;
          auto ok = whole(r.at);
          if (!ok) {
            return fail(ok.error().message());
          }
          if (!*ok) {
            Diag(
                "{}: dropping {}, recorded in the last round of the pack: its {} bytes at "
                "{}:{} are not whole",
                path.string(), r.name, r.at.size, PackFileName(r.at.pack), r.at.offset);
            Record v;
            v.kind = pack::kVoid;
            v.name = r.name;
            v.at.pack = r.at.pack;
            v.at.offset = r.at.offset;
            seal.voids.push_back(std::move(v));
          }
        }
      }
      apply(block);
      for (Record v : seal.voids) {
        Apply(std::move(v), last_sequence, index, removed);
      }
    }
    if (!scan->seal && (checked || seal.torn_at)) {
      seals.push_back(std::move(seal));
    }
  }
  if (!damaged.empty()) {
    std::string what;
    for (const std::string& d : damaged) {
      what += what.empty() ? "" : "; ";
      what += d;
    }
    return fail(fmt::format(
        "{}; nothing was changed. To keep every object of it that checks, stop every qel-server "
        "using the data directory and run once: qel-server salvage --data {}",
        what, dir.parent_path().string()));
  }

  // Stores of earlier versions kept the index in SQLite: its records are taken over into a pack
  // of their own, then the database is removed.
  const fs::path sqlite_index = dir / "index.db";
  if (fs::exists(sqlite_index, ec)) {
    std::vector<Record> records;
    if (auto r = ReadSqliteIndex(sqlite_index, records); !r) {
      return fail(r.error().message());
    }
    const uint64_t number = next_pack++;
    fs::path path = packs / PackFileName(number);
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
    sizes[number] = at;
  }

  // Once checked, a pack's last block is followed by a seal, so that later starts need not read
  // its objects again. The seal goes after everything the pack holds, torn bytes included.
  for (const Seal& s : seals) {
    fs::path path = packs / PackFileName(s.number);
    BlockWriter seal(++last_sequence, pack::kChecked);
    for (const Record& v : s.voids) {
      seal.Void(v.name, v.at.pack, v.at.offset);
    }
    if (s.torn_at) {
      seal.Torn(*s.torn_at);
    }
    ByteSpan bytes = seal.Finish();
    if (s.offset + bytes.size() > kRecordArea) {
      continue;  // no room: the next start checks the pack again
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid() || !WriteAllAt(fd.get(), bytes, s.offset) || ::fdatasync(fd.get()) != 0) {
      return fail(fmt::format("marking {} checked: {}", path.string(), ErrnoText(errno)));
    }
  }
  readers.clear();

  // An object whose bytes would run past the end of its pack (a pack cut short, or gone) is out
  // of service from the start, so that a lookup never promises what a read cannot give.
  std::vector<std::pair<std::string, Location>> cut_short;
  for (auto it = index.begin(); it != index.end();) {
    auto size = sizes.find(it->second.pack);
    const Location& at = it->second;
    if (size != sizes.end() && at.offset <= size->second && at.size <= size->second - at.offset) {
      ++it;
      continue;
    }
    Diag("taking {} out of service: {}", it->first,
         size == sizes.end() ? fmt::format("its pack {} does not exist", PackFileName(at.pack))
                             : fmt::format("pack {} ends before its {} bytes at offset {} do",
                                           PackFileName(at.pack), at.size, at.offset));
    cut_short.emplace_back(it->first, at);
    it = index.erase(it);
  }
  try {
    auto impl =
        std::make_unique<Impl>(dir, std::move(index), pack_bytes, next_pack, last_sequence + 1);
    if (!cut_short.empty()) {
      std::vector<Impl::Entry> entries;
      for (auto& [name, at] : cut_short) {
        entries.push_back(Impl::Entry{std::move(name), pack::kVoid, at, nullptr});
      }
      if (auto r = impl->Commit(std::move(entries)); !r) {
        return fail(fmt::format("recording objects out of service: {}", r.error().message()));
      }
    }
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
  return impl_->ReadLocated(name, *located);
}

Result<std::optional<ObjectStore::Sendable>> PackObjectStore::ReadForSending(
    const std::string& name, uint64_t max_size) const {
  QEL_TRY_ASSIGN(std::optional<Impl::Located> located, impl_->Locate(name, max_size));
  if (!located) {
    return std::nullopt;
  }
  const Location& at = located->at;
  // The bytes are read once to check them, then sent straight from the pack: the second read
  // finds them in the page cache.
  QEL_TRY_ASSIGN(bool whole, impl_->CheckLocated(name, *located));
  if (!whole) {
    return std::nullopt;
  }
  Sendable out;
  out.size = at.size;
  // A descriptor of the reply's own: the pack's may be closed while the reply is being sent.
  out.file = UniqueFd(::fcntl(located->pack->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!out.file.valid()) {
    if (errno != EMFILE && errno != ENFILE) {
      return Errorf("reading {}: {}", name, ErrnoText(errno));
    }
    // Out of descriptors for the moment: the bytes go through memory.
    QEL_TRY_ASSIGN(std::optional<std::string> bytes, impl_->ReadLocated(name, *located));
    if (!bytes) {
      return std::nullopt;
    }
    out.bytes = std::move(*bytes);
    return out;
  }
  out.offset = at.offset;
  return out;
}

Result<ObjectStore::Checked> PackObjectStore::CheckObject(const std::string& name,
                                                          uint64_t max_size, const JudgeFn& judge) {
  QEL_TRY_ASSIGN(std::optional<Impl::Located> located, impl_->Locate(name, max_size));
  if (!located) {
    return Checked::kAbsent;
  }
  QEL_TRY_ASSIGN(std::optional<std::string> bytes, impl_->ReadLocated(name, *located));
  if (!bytes) {
    return Checked::kDamaged;
  }
  if (auto why = judge(ByteSpan(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
      why) {
    impl_->TakeOutOfService(name, located->at, *why);
    return Checked::kDamaged;
  }
  return Checked::kIntact;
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
  entries.push_back({name, pack::kRemove, {}, nullptr});
  if (auto r = impl_->Commit(std::move(entries)); !r) {
    return Errorf("removing {}: {}", name, r.error().message());
  }
  return {};
}

Result<void> PackObjectStore::List(std::string_view prefix, const ListFn& each) const {
  return impl_->List(prefix, each);
}

}  // namespace qel::server
