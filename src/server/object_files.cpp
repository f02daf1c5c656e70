#include "server/object_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qel::server {
namespace {

constexpr const char* kTmpDir = "tmp";

Result<void> SyncDir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return Errorf("syncing {}: {}", dir.string(), ErrnoText(errno));
  }
  return {};
}

// Creates `dir` and its missing ancestors below `root`, flushing each parent that gained an
// entry so the new directories survive a crash together with the object put into them.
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
  return SyncDir(dir.parent_path());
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
  return ObjectFiles(std::move(root));
}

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
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) {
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
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    discard();
    return fail(Error(ErrnoText(err)));
  }
  if (auto s = SyncDir(target.parent_path()); !s) {
    return fail(s.error());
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
