// The reading half of LocalFS: the walker thread and Next.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "qel/base/concurrency/chan.hpp"
#include "qel/base/concurrency/task_group.hpp"
#include "qel/base/core/context.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/localfs_internal.hpp"

namespace qel::castore {

namespace localfs_internal {

Result<std::vector<std::string>> ListDir(int fd, const std::string& path) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    return ErrnoError("open", path, errno);
  }
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup);
    return ErrnoError("open", path, err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  // The duplicate shares its position with `fd`, which an earlier listing may have moved.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        return ErrnoError("readdirent", path, errno);
      }
      return names;
    }
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return ErrnoError("open", path, errno);
  }
  QEL_TRY_ASSIGN(std::vector<std::string> names, ListDir(fd.get(), path));
  // std::string compares as unsigned bytes, so "B" sorts before "a" and UTF-8 after ASCII.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace localfs_internal

namespace {

using localfs_internal::ErrnoError;
using localfs_internal::ReadDirNames;

// Reads one attribute value, growing the buffer when the value grew since its size was asked.
// Nothing when the attribute is gone: it was removed after the list was taken, and a node that no
// longer has it is archived without it.
Result<std::optional<std::string>> GetXattr(const std::string& path, const std::string& name) {
  for (;;) {
    ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) {
        return std::nullopt;
      }
      return Errorf("lgetxattr {} {}: {}", path, name, ErrnoText(errno));
    }
    std::string value(static_cast<size_t>(size), '\0');
    if (size == 0) {
      return value;
    }
    ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) {
        continue;
      }
      if (errno == ENODATA) {
        return std::nullopt;
      }
      return Errorf("lgetxattr {} {}: {}", path, name, ErrnoText(errno));
    }
    value.resize(static_cast<size_t>(got));
    return value;
  }
}

// The extended attributes of `path` itself (never of a link's target).
Result<Xattrs> ReadXattrs(const std::string& path) {
  Xattrs out;
  std::string list;
  for (;;) {
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      // A filesystem without attribute support simply has none; failing here would make every
      // push from such a filesystem fail.
      if (errno == ENOTSUP) {
        return out;
      }
      return ErrnoError("llistxattr", path, errno);
    }
    if (size == 0) {
      return out;
    }
    list.assign(static_cast<size_t>(size), '\0');
    ssize_t got = ::llistxattr(path.c_str(), list.data(), list.size());
    if (got < 0) {
      if (errno == ERANGE) {
        continue;  // an attribute was added since the size was taken
      }
      return ErrnoError("llistxattr", path, errno);
    }
    list.resize(static_cast<size_t>(got));
    break;
  }
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\0', start);
    if (end == std::string::npos) {
      end = list.size();
    }
    if (end > start) {
      std::string name = list.substr(start, end - start);
      QEL_TRY_ASSIGN(std::optional<std::string> value, GetXattr(path, name));
      if (value) {
        out[std::move(name)] = std::move(*value);
      }
    }
    start = end + 1;
  }
  return out;
}

Result<std::string> ReadLink(const std::string& path) {
  size_t capacity = 256;
  for (;;) {
    std::string target(capacity, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      return ErrnoError("readlink", path, errno);
    }
    if (static_cast<size_t>(n) < capacity) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    capacity *= 2;  // possibly truncated: try again with more room
  }
}

// The open contents of a regular file, held to the length its status reported. The archive's
// payload header carries that length before the contents are copied, so a file that shrinks
// meanwhile would leave a record the decoder cannot follow, and one that grows would be stored
// cut short without a word: both fail, naming the file.
class FileContents final : public ReadCloser {
 public:
  FileContents(UniqueFd fd, std::string path, uint64_t size)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        size_(size),
        left_(size),
        src_(fd_.get(), path_) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    if (!fd_.valid()) {
      return Errorf("read {}: file already closed", path_);
    }
    if (left_ == 0 || buf.empty()) {
      return size_t{0};
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    QEL_TRY_ASSIGN(size_t n, src_.Read(buf.first(want)));
    if (n == 0) {
      return ChangedSize();
    }
    left_ -= n;
    return n;
  }

  Result<void> Close() override {
    if (!fd_.valid()) {
      return {};
    }
    Result<void> check;
    if (left_ == 0) {
      uint8_t probe = 0;
      auto n = src_.Read(MutableByteSpan(&probe, 1));
      if (!n) {
        check = std::unexpected(std::move(n).error());
      } else if (*n != 0) {
        check = ChangedSize();
      }
    }
    int fd = fd_.Release();
    if (::close(fd) != 0 && errno != EINTR && check) {
      return ErrnoError("close", path_, errno);
    }
    return check;
  }

 private:
  std::unexpected<Error> ChangedSize() const {
    return Errorf("{} changed size while being archived (expected {} bytes)", path_, size_);
  }

  UniqueFd fd_;
  std::string path_;
  uint64_t size_;
  uint64_t left_;
  FdSource src_;  // reads fd_ (while it is open), naming path_ in errors
};

Result<std::unique_ptr<ReadCloser>> OpenContents(const std::string& path, uint64_t size) {
  // O_NOFOLLOW and O_NONBLOCK: if the path was replaced by a link or a named pipe since its
  // status was taken, fail instead of following it or blocking for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoError("open", path, errno);
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return ErrnoError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Errorf("open {}: no longer a regular file", path);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return ErrnoError("fcntl", path, errno);
  }
  return std::unique_ptr<ReadCloser>(std::make_unique<FileContents>(std::move(owned), path, size));
}

}  // namespace

struct LocalFS::Walker {
  Walker(const std::string& root_path, const LocalFSOptions& options) : root(root_path) {
    if (options.OneFileSystem) {
      struct stat st {};
      if (::lstat(root.c_str(), &st) == 0) {
        root_dev = st.st_dev;
      }
    }
    group.Go([this](const Context& ctx) -> Result<void> {
      Run(ctx);
      return {};
    });
  }

  void Run(const Context& ctx) {
    struct stat st {};
    bool complete;
    if (::lstat(root.c_str(), &st) != 0) {
      complete = Emit(walkEntry{root, std::nullopt, ErrnoError("lstat", root, errno).error()}, ctx);
    } else {
      complete = Visit(root, st, ctx);
    }
    complete = complete && HandOver(ctx);
    if (!complete) {
      final_error = Error::Interrupted();
    }
    queue.Close();
  }

  // Hands over `path` and, for a directory, everything below it. False once the consumer gave
  // up (the context was cancelled while handing over).
  bool Visit(const std::string& path, const struct stat& st, const Context& ctx) {
    if (!S_ISDIR(st.st_mode)) {
      return Emit(walkEntry{path, st, std::nullopt}, ctx);
    }
    if (root_dev && st.st_dev != *root_dev) {
      return true;
    }
    auto names = ReadDirNames(path);
    if (!names) {
      // A directory that cannot be listed is reported instead of handed over, and not entered.
      return Emit(walkEntry{path, st, std::move(names).error()}, ctx);
    }
    if (!Emit(walkEntry{path, st, std::nullopt}, ctx)) {
      return false;
    }
    for (const auto& name : *names) {
      std::string child = JoinPath(path, name);
      struct stat child_st {};
      if (::lstat(child.c_str(), &child_st) != 0) {
        if (!Emit(walkEntry{child, std::nullopt, ErrnoError("lstat", child, errno).error()}, ctx)) {
          return false;
        }
        continue;
      }
      if (!Visit(child, child_st, ctx)) {
        return false;
      }
    }
    return true;
  }

  // Adds `entry` to the batch being built and hands the batch over once it is full. False once
  // the consumer gave up.
  bool Emit(walkEntry entry, const Context& ctx) {
    building.push_back(std::move(entry));
    return building.size() < kBatchEntries || HandOver(ctx);
  }

  // Hands over the batch being built, if it holds anything.
  bool HandOver(const Context& ctx) {
    if (building.empty()) {
      return true;
    }
    return queue.Send(std::exchange(building, {}), ctx);
  }

  // Entries travel in batches: a hand-over between the two threads (a wake-up on each side)
  // costs more than examining an entry, so a tree of many small files spent more time passing
  // entries one by one than the walker spent on them. One batch may wait in the queue while the
  // next is built, which keeps the walker a few batches ahead at most.
  static constexpr size_t kBatchEntries = 64;

  const std::string root;
  std::optional<dev_t> root_dev;
  std::vector<walkEntry> building;  // used by the walker thread only
  Chan<std::vector<walkEntry>> queue{1};
  // The batch Next is taking entries from, and the position of the next one; used by the
  // consumer only.
  std::vector<walkEntry> received;
  size_t next_received = 0;
  // Set by the walker thread before it closes `queue`; Next reads it only after seeing the
  // queue closed, which the queue's lock orders after the write.
  std::optional<Error> final_error;
  // Declared last so it is destroyed first: cancels and joins the walker while the members it
  // uses still exist.
  TaskGroup group;
};

LocalFS::LocalFS(std::string root, LocalFSOptions options)
    : root_(std::move(root)), clean_root_(CleanPath(root_)), options_(options) {}

LocalFS::LocalFS(LocalFS&&) noexcept = default;
LocalFS& LocalFS::operator=(LocalFS&&) noexcept = default;
LocalFS::~LocalFS() = default;

LocalFS NewLocalFS(std::string root, LocalFSOptions options) {
  return LocalFS(std::move(root), options);
}

void LocalFS::Stop() {
  if (walker_) {
    walker_->group.Cancel();
    (void)walker_->group.Wait();
  }
}

Result<std::optional<File>> LocalFS::Next() {
  if (!walker_) {
    walker_ = std::make_unique<Walker>(clean_root_, options_);
  }
  Context ctx = walker_->group.context();
  std::optional<walkEntry> entry;
  // After Stop nothing more is handed out, also not what was received before.
  if (!ctx.Done() && walker_->next_received == walker_->received.size()) {
    if (auto batch = walker_->queue.Recv(ctx)) {
      walker_->received = std::move(*batch);
      walker_->next_received = 0;
    }
  }
  if (!ctx.Done() && walker_->next_received < walker_->received.size()) {
    entry = std::move(walker_->received[walker_->next_received++]);
  }
  if (!entry) {
    if (ctx.Done()) {
      return Fail(Error::Interrupted());
    }
    if (walker_->final_error) {
      return Fail(*walker_->final_error);
    }
    return std::optional<File>();
  }
  if (entry->err) {
    return Fail(std::move(*entry->err));
  }
  const std::string& path = entry->path;
  const struct stat& st = *entry->info;

  File f;
  f.Mode = StatModeToFilemode(st.st_mode);
  f.Size = static_cast<uint64_t>(st.st_size);
  f.ModTime = TimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  f.Uid = st.st_uid;
  f.Gid = st.st_gid;
  QEL_TRY_ASSIGN(f.Xattrs, ReadXattrs(path));
  if (S_ISREG(st.st_mode)) {
    QEL_TRY_ASSIGN(f.Data, OpenContents(path, f.Size));
  }
  if (S_ISLNK(st.st_mode)) {
    QEL_TRY_ASSIGN(f.LinkTarget, ReadLink(path));
  }
  if (options_.NoTime) {
    f.ModTime = Time{};
  }
  f.Name = BaseName(path);
  f.Path = path;  // already clean: the root was cleaned, and JoinPath cleans every child
  // The archive keeps device numbers in the 32-bit layout: 12 bits of major, 20 of minor.
  uint64_t rdev = st.st_rdev;
  f.DevMajor = (rdev >> 8) & 0xfff;
  f.DevMinor = (rdev & 0xff) | ((rdev >> 12) & 0xfff00);
  return std::optional<File>(std::move(f));
}

}  // namespace qel::castore
