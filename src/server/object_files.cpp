#include "server/object_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace qel::server {

// Puts written temporary files into place in flush rounds. A round flushes the whole
// filesystem of the root with syncfs, so everything written before the round began is on disk
// when it ends. After a round, the thread renames the files that were waiting for it and hands
// back those renamed in the round before, whose new names that round has flushed. Rounds run
// back to back while uploads keep coming, so one round serves the contents of some uploads and
// the names of others, and an upload waits for two rounds however many arrive.
class ObjectFiles::Committer {
 public:
  explicit Committer(UniqueFd root) : root_(std::move(root)), thread_([this] { Run(); }) {}

  ~Committer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Renames the written file `tmp` to `target` once its contents are on disk, and returns once
  // the new name is too. On a failure before the rename, `tmp` is removed.
  Result<void> Commit(std::string tmp, std::string target) {
    Request request{std::move(tmp), std::move(target), false, std::nullopt};
    std::unique_lock lock(mu_);
    incoming_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&] { return request.done; });
    if (request.error) {
      return Fail(std::move(*request.error));
    }
    return {};
  }

 private:
  struct Request {
    std::string tmp;
    std::string target;
    bool done = false;
    std::optional<Error> error;
  };

  void Run() {
    std::vector<Request*> renamed;  // renamed after the last round began
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !incoming_.empty() || !renamed.empty() || stopping_; });
      if (incoming_.empty() && renamed.empty()) {
        return;  // stopping with nobody waiting
      }
      std::vector<Request*> written;
      written.swap(incoming_);
      lock.unlock();
      std::optional<Error> failure;
      if (::syncfs(root_.get()) != 0) {
        failure = Error(fmt::format("flushing to disk: {}", ErrnoText(errno)));
      }
      std::vector<Request*> finished;
      finished.swap(renamed);
      for (Request* r : written) {
        if (failure) {
          r->error = failure;
        } else if (::rename(r->tmp.c_str(), r->target.c_str()) != 0) {
          r->error = Error(ErrnoText(errno));
        } else {
          renamed.push_back(r);
          continue;
        }
        ::unlink(r->tmp.c_str());
        finished.push_back(r);
      }
      lock.lock();
      for (Request* r : finished) {
        if (failure && !r->error) {
          r->error = failure;
        }
        r->done = true;
      }
      done_.notify_all();
    }
  }

  UniqueFd root_;
  std::mutex mu_;
  std::condition_variable wake_;    // the thread waits here for work or the stop
  std::condition_variable done_;    // uploads wait here for their request to be done
  std::vector<Request*> incoming_;  // written, waiting for the next round
  bool stopping_ = false;
  std::thread thread_;  // last: it starts in the constructor and uses the members above
};

namespace {

constexpr const char* kTmpDir = "tmp";

// Creates `dir` and its missing ancestors below `root`. The new entries reach the disk with the
// flush round after the rename that puts an object into them.
Result<void> MakeDirs(const std::filesystem::path& root, const std::filesystem::path& dir) {
  if (dir == root) {
    return {};
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) {
      return {};
    }
    if (errno != ENOENT) {
      return Errorf("creating {}: {}", dir.string(), ErrnoText(errno));
    }
    QEL_TRY(MakeDirs(root, dir.parent_path()));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Errorf("creating {}: {}", dir.string(), ErrnoText(errno));
    }
  }
  return {};
}

Result<void> WriteAllFd(int fd, ByteSpan data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Errorf("write: {}", ErrnoText(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<ObjectFiles> ObjectFiles::Open(std::filesystem::path root) {
  std::error_code ec;
  std::filesystem::create_directories(root / kTmpDir, ec);
  if (ec) {
    return Errorf("cannot prepare {}: {}", root.string(), ec.message());
  }
  // Temporary files are never objects: whatever an interrupted run left there is garbage.
  for (auto it = std::filesystem::directory_iterator(root / kTmpDir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
    if (rm) {
      return Errorf("cannot prepare {}: {}", (root / kTmpDir).string(), rm.message());
    }
  }
  if (ec) {
    return Errorf("cannot prepare {}: {}", (root / kTmpDir).string(), ec.message());
  }
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    return Errorf("cannot prepare {}: {}", root.string(), ErrnoText(errno));
  }
  try {
    return ObjectFiles(std::move(root), std::make_shared<Committer>(std::move(root_fd)));
  } catch (const std::system_error& e) {
    return Errorf("cannot prepare {}: {}", root.string(), e.what());
  }
}

ObjectFiles::ObjectFiles(std::filesystem::path root, std::shared_ptr<Committer> committer)
    : root_(std::move(root)), committer_(std::move(committer)) {}

Result<void> ObjectFiles::Publish(const std::string& name, ByteSpan data) const {
  auto fail = [&](const Error& e) { return Errorf("storing {}: {}", name, e.message()); };
  std::filesystem::path target = root_ / name;
  std::string tmp = (root_ / kTmpDir / "obj-XXXXXX").string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return fail(Error(ErrnoText(errno)));
  }
  auto discard = [&] { ::unlink(tmp.c_str()); };
  if (auto w = WriteAllFd(fd.get(), data); !w) {
    discard();
    return fail(w.error());
  }
  if (::fchmod(fd.get(), 0644) != 0) {
    int err = errno;
    discard();
    return fail(Error(ErrnoText(err)));
  }
  if (auto c = fd.Close(); !c) {
    discard();
    return fail(c.error());
  }
  if (auto d = MakeDirs(root_, target.parent_path()); !d) {
    discard();
    return fail(d.error());
  }
  // The contents must be on disk before the name is, or a crash could expose a torn object.
  if (auto c = committer_->Commit(std::move(tmp), target.string()); !c) {
    return fail(c.error());
  }
  return {};
}

Result<std::optional<std::string>> ObjectFiles::Read(const std::string& name,
                                                     uint64_t max_size) const {
  std::filesystem::path path = root_ / name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    return Errorf("reading {}: {}", name, ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Errorf("reading {}: {}", name, ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  auto size = static_cast<uint64_t>(st.st_size);
  if (size > max_size) {
    return Errorf("{} is larger than {} bytes", name, max_size);
  }
  std::string out(size, '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Errorf("reading {}: {}", name, ErrnoText(errno));
    }
    if (n == 0) {
      // Objects are replaced by rename, never truncated in place: a short read is damage.
      return Errorf("reading {}: file shrank while being read", name);
    }
    done += static_cast<size_t>(n);
  }
  return out;
}

Result<bool> ObjectFiles::Exists(const std::string& name) const {
  struct stat st {};
  if (::stat((root_ / name).c_str(), &st) == 0) {
    return S_ISREG(st.st_mode);
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    return false;
  }
  return Errorf("checking {}: {}", name, ErrnoText(errno));
}

Result<void> ObjectFiles::Remove(const std::string& name) const {
  if (::unlink((root_ / name).c_str()) != 0 && errno != ENOENT) {
    return Errorf("removing {}: {}", name, ErrnoText(errno));
  }
  return {};
}

Result<size_t> ObjectFiles::CountTemporary() const {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(root_ / kTmpDir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  if (ec) {
    return Errorf("listing {}: {}", (root_ / kTmpDir).string(), ec.message());
  }
  return n;
}

}  // namespace qel::server
