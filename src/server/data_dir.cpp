#include "server/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "server/object_files.hpp"
#include "server/pack_object_store.hpp"

namespace qel::server {
namespace {

namespace fs = std::filesystem;

// The trees of objects kept as files, and the directory of their temporary files.
constexpr const char* kObjectTrees[] = {"index", "chunks"};
constexpr const char* kTmpDir = "tmp";

// A batch is flushed once it holds this many bytes or objects: large enough that one flush
// serves many small objects, small enough to bound the memory of the move.
constexpr uint64_t kBatchBytes = uint64_t{32} << 20;
constexpr size_t kBatchObjects = 1024;

class Mover {
 public:
  Mover(ObjectFiles& files, PackObjectStore& store) : files_(files), store_(store) {}

  Result<void> Add(std::string name) {
    QEL_TRY_ASSIGN(auto data, files_.Read(name, std::numeric_limits<uint64_t>::max()));
    if (!data) {
      return {};  // gone since it was listed: a concurrent run cannot exist under the lock
    }
    batch_bytes_ += data->size();
    batch_.push_back({std::move(name), std::move(*data)});
    if (batch_bytes_ >= kBatchBytes || batch_.size() >= kBatchObjects) {
      return Flush();
    }
    return {};
  }

  // Stores the batch, reads every object back, and only then removes the files.
  Result<void> Flush() {
    if (batch_.empty()) {
      return {};
    }
    QEL_TRY(store_.PublishAll(batch_));
    for (const auto& o : batch_) {
      QEL_TRY_ASSIGN(auto stored, store_.Read(o.name, std::numeric_limits<uint64_t>::max()));
      if (!stored || *stored != o.data) {
        return Errorf("{} reads back differently from the object store; its file is kept", o.name);
      }
    }
    for (const auto& o : batch_) {
      QEL_TRY(files_.Remove(o.name));
      moved_.objects++;
      moved_.bytes += o.data.size();
    }
    batch_.clear();
    batch_bytes_ = 0;
    return {};
  }

  const Migration& moved() const { return moved_; }

 private:
  ObjectFiles& files_;
  PackObjectStore& store_;
  std::vector<PackObjectStore::NamedObject> batch_;
  uint64_t batch_bytes_ = 0;
  Migration moved_;
};

// Removes the directories below and including `root` that are empty, deepest first. Returns the
// entries that remain.
std::vector<fs::path> RemoveEmptyTree(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::vector<fs::path> left;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) {
    return left;
  }
  dirs.push_back(root);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      dirs.push_back(it->path());
    } else {
      left.push_back(it->path());
    }
  }
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& d : dirs) {
    // A directory that is not empty holds entries already listed in `left`.
    std::error_code rm;
    fs::remove(d, rm);
  }
  if (left.empty() && (ec || fs::exists(fs::symlink_status(root, ec)))) {
    left.push_back(root);
  }
  return left;
}

}  // namespace

Result<UniqueFd> LockDataDirectory(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    return Errorf("cannot create data directory {}: {}", data_dir.string(), ec.message());
  }
  fs::path lock_path = data_dir / "lock";
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return Errorf("cannot open {}: {}", lock_path.string(), ErrnoText(errno));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Errorf("data directory {} is in use by another qel-server", data_dir.string());
    }
    return Errorf("cannot lock {}: {}", lock_path.string(), ErrnoText(errno));
  }
  return fd;
}

Result<Migration> MigrateDataDirectory(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    return Errorf("data directory {} does not exist", data_dir.string());
  }
  QEL_TRY_ASSIGN(UniqueFd lock, LockDataDirectory(data_dir));
  Migration result;
  if (CheckObjectLayout(data_dir)) {
    return result;
  }
  result.needed = true;
  QEL_TRY_ASSIGN(auto store, PackObjectStore::Open(data_dir / "objects"));
  {
    // Opening removes the temporary files of interrupted publications: never objects.
    QEL_TRY_ASSIGN(auto files, ObjectFiles::Open(data_dir));
    Mover mover(files, *store);
    for (const char* tree : kObjectTrees) {
      if (!fs::exists(fs::symlink_status(data_dir / tree, ec))) {
        continue;
      }
      for (auto it = fs::recursive_directory_iterator(data_dir / tree, ec);
           !ec && it != fs::end(it); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
          QEL_TRY(mover.Add(it->path().lexically_relative(data_dir).generic_string()));
        }
      }
      if (ec) {
        return Errorf("listing {}: {}", (data_dir / tree).string(), ec.message());
      }
    }
    QEL_TRY(mover.Flush());
    result.objects = mover.moved().objects;
    result.bytes = mover.moved().bytes;
  }
  std::vector<fs::path> left;
  for (const char* tree : {kObjectTrees[0], kObjectTrees[1], kTmpDir}) {
    auto rest = RemoveEmptyTree(data_dir / tree);
    left.insert(left.end(), rest.begin(), rest.end());
  }
  if (!left.empty()) {
    return Errorf("{} entries below {} are not objects and were left in place, the first is {}",
                  left.size(), data_dir.string(), left.front().string());
  }
  return result;
}

}  // namespace qel::server
