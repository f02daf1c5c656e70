#include "server/pack_object_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "qel/base/core/io.hpp"

namespace qel::server {
namespace {

namespace fs = std::filesystem;

// Read connections kept open for lookups; more concurrent lookups open (and close) their own.
constexpr size_t kIdleReaders = 8;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS objects("
    "  name TEXT PRIMARY KEY,"
    "  pack INTEGER NOT NULL,"
    "  offset INTEGER NOT NULL,"
    "  size INTEGER NOT NULL"
    ") WITHOUT ROWID";

std::string PackFileName(uint64_t number) { return fmt::format("{:08}.pack", number); }

// One SQLite connection and the statements it runs, prepared once.
class Connection {
 public:
  ~Connection() {
    for (sqlite3_stmt* s : statements_) {
      sqlite3_finalize(s);
    }
    sqlite3_close_v2(db_);
  }

  static Result<std::unique_ptr<Connection>> Open(const fs::path& file) {
    std::unique_ptr<Connection> c(new Connection());
    int rc =
        sqlite3_open_v2(file.c_str(), &c->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      return Fail(c->db_ != nullptr ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc));
    }
    sqlite3_busy_timeout(c->db_, 10000);
    // Every commit is flushed before it is visible to any reader.
    QEL_TRY(c->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL"));
    return c;
  }

  Result<void> Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg != nullptr ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      return Fail(std::move(text));
    }
    return {};
  }

  // The statement for `sql`, reset and ready for new bindings.
  Result<sqlite3_stmt*> Statement(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      return Fail(sqlite3_errmsg(db_));
    }
    statements_.push_back(s);
    cache_.emplace(sql, s);
    return s;
  }

  std::unexpected<Error> Failure() const { return Fail(sqlite3_errmsg(db_)); }

 private:
  Connection() = default;

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  std::map<const char*, sqlite3_stmt*> cache_;
};

void BindText(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

struct Location {
  uint64_t pack = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

constexpr const char* kFind = "SELECT pack, offset, size FROM objects WHERE name = ?1";
constexpr const char* kList = "SELECT name, size FROM objects WHERE name >= ?1 ORDER BY name";
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO objects(name, pack, offset, size) VALUES(?1, ?2, ?3, ?4)";
constexpr const char* kDelete = "DELETE FROM objects WHERE name = ?1";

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

}  // namespace

class PackObjectStore::Impl {
 public:
  // A change of the index: an object recorded at its location, or a name removed.
  struct Entry {
    std::string name;
    std::optional<Location> location;  // nullopt: remove
    std::shared_ptr<UniqueFd> pack;    // the pack holding the bytes, flushed before recording
  };

  Impl(fs::path dir, std::unique_ptr<Connection> writer, uint64_t pack_bytes, uint64_t next_pack)
      : dir_(std::move(dir)),
        pack_bytes_(pack_bytes),
        next_pack_(next_pack),
        writer_(std::move(writer)) {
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

  Result<std::optional<Location>> Find(const std::string& name) const {
    QEL_TRY_ASSIGN(auto reader, TakeReader());
    QEL_TRY_ASSIGN(sqlite3_stmt * s, reader->Statement(kFind));
    BindText(s, 1, name);
    int rc = sqlite3_step(s);
    std::optional<Location> found;
    if (rc == SQLITE_ROW) {
      found = Location{static_cast<uint64_t>(sqlite3_column_int64(s, 0)),
                       static_cast<uint64_t>(sqlite3_column_int64(s, 1)),
                       static_cast<uint64_t>(sqlite3_column_int64(s, 2))};
    } else if (rc != SQLITE_DONE) {
      return reader->Failure();
    }
    sqlite3_reset(s);
    ReturnReader(std::move(reader));
    return found;
  }

  Result<void> List(std::string_view prefix, const ListFn& each) const {
    auto fail = [](const Error& e) { return Errorf("listing objects: {}", e.message()); };
    auto reader = TakeReader();
    if (!reader) {
      return fail(reader.error());
    }
    Connection& c = **reader;
    auto s = c.Statement(kList);
    if (!s) {
      return fail(s.error());
    }
    BindText(*s, 1, prefix);
    int rc;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
      std::string_view name(reinterpret_cast<const char*>(sqlite3_column_text(*s, 0)),
                            static_cast<size_t>(sqlite3_column_bytes(*s, 0)));
      if (!name.starts_with(prefix)) {
        break;
      }
      // The callback's own failure passes through as it is.
      if (auto r = each(name, static_cast<uint64_t>(sqlite3_column_int64(*s, 1))); !r) {
        sqlite3_reset(*s);
        return r;
      }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      return fail(c.Failure().error());
    }
    sqlite3_reset(*s);
    ReturnReader(std::move(*reader));
    return {};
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
    UniqueFd dir(::open(packs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) {
      return Errorf("flushing {}: {}", packs.string(), ErrnoText(errno));
    }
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

  // Makes the bytes of the round's publications durable, then records them in one transaction.
  std::optional<Error> Flush(const std::vector<Request*>& round) {
    // Each pack written by the round's publications, once; their writes completed before they
    // joined the round.
    std::set<std::shared_ptr<UniqueFd>> to_sync;
    for (const Request* r : round) {
      for (const Entry& e : r->entries) {
        if (e.pack) {
          to_sync.insert(e.pack);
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
    if (auto r = Record(round); !r) {
      (void)writer_->Exec("ROLLBACK");
      return std::move(r).error();
    }
    return std::nullopt;
  }

  Result<void> Record(const std::vector<Request*>& round) {
    QEL_TRY(writer_->Exec("BEGIN IMMEDIATE"));
    for (const Request* r : round) {
      for (const Entry& e : r->entries) {
        QEL_TRY_ASSIGN(sqlite3_stmt * s, writer_->Statement(e.location ? kInsert : kDelete));
        BindText(s, 1, e.name);
        if (e.location) {
          sqlite3_bind_int64(s, 2, static_cast<int64_t>(e.location->pack));
          sqlite3_bind_int64(s, 3, static_cast<int64_t>(e.location->offset));
          sqlite3_bind_int64(s, 4, static_cast<int64_t>(e.location->size));
        }
        if (sqlite3_step(s) != SQLITE_DONE) {
          return writer_->Failure();
        }
      }
    }
    return writer_->Exec("COMMIT");
  }

  Result<std::unique_ptr<Connection>> TakeReader() const {
    {
      std::lock_guard lock(readers_mu_);
      if (!readers_.empty()) {
        auto c = std::move(readers_.back());
        readers_.pop_back();
        return c;
      }
    }
    return Connection::Open(dir_ / "index.db");
  }

  void ReturnReader(std::unique_ptr<Connection> reader) const {
    std::lock_guard lock(readers_mu_);
    if (readers_.size() < kIdleReaders) {
      readers_.push_back(std::move(reader));
    }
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

  mutable std::mutex readers_mu_;
  mutable std::vector<std::unique_ptr<Connection>> readers_;

  std::unique_ptr<Connection> writer_;  // used by the commit thread only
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
  std::error_code ec;
  fs::create_directories(dir / "packs", ec);
  if (ec) {
    return fail(ec.message());
  }
  // The new directories must outlive a crash of the machine as the records in them do.
  for (const fs::path& d : {dir.parent_path(), dir, dir / "packs"}) {
    UniqueFd fd(::open(d.empty() ? "." : d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
      return fail(fmt::format("flushing {}: {}", d.string(), ErrnoText(errno)));
    }
  }
  // Writing resumes in a new pack: the end of the last one may hold bytes of publications a
  // crash interrupted, which nothing refers to.
  uint64_t next = 1;
  for (auto it = fs::directory_iterator(dir / "packs", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string file = it->path().filename().string();
    uint64_t number = 0;
    if (file.ends_with(".pack") &&
        std::from_chars(file.data(), file.data() + file.size() - 5, number).ec == std::errc()) {
      next = std::max(next, number + 1);
    }
  }
  if (ec) {
    return fail(ec.message());
  }
  auto writer = Connection::Open(dir / "index.db");
  if (!writer) {
    return fail(writer.error().message());
  }
  if (auto r = (*writer)->Exec(kSchema); !r) {
    return fail(r.error().message());
  }
  try {
    auto impl = std::make_unique<Impl>(dir, std::move(*writer), pack_bytes, next);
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
  auto found = impl_->Find(name);
  if (!found) {
    return Errorf("reading {}: {}", name, found.error().message());
  }
  if (!*found) {
    return std::nullopt;
  }
  const Location& at = **found;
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
  auto found = impl_->Find(name);
  if (!found) {
    return Errorf("checking {}: {}", name, found.error().message());
  }
  if (!*found) {
    return std::nullopt;
  }
  return (*found)->size;
}

Result<void> PackObjectStore::Remove(const std::string& name) {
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
