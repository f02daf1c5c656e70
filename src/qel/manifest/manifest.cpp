/*
 * Keeps two files in a directory's `.qel`: manifest.json, which names the version held there, and
 * incomplete, the mark of an unfinished download. Manifest::Store encodes the manifest and puts it
 * in place through a temporary file and a rename. LoadManifest reads it back, decodes it leniently
 * and leaves it to validate to say whether the result is usable. The mark is independent of both:
 * neither sets, clears or checks it, so callers use MarkIncomplete, ClearIncomplete and
 * IsIncomplete themselves.
 */
#include "qel/manifest/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/log/logger.hpp"
#include "qel/util/json.hpp"
#include "qel/util/json_reader.hpp"
#include "qel/util/util.hpp"

namespace qel::manifest {
namespace {

// Appends one quoted key and value without a comma; the caller places the separators.
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  util::AppendJSONString(out, key);
  out += ':';
  util::AppendJSONString(out, value);
}

// Creates `dir` and its missing parents with mode 0777 (before umask). An existing directory is
// fine; an existing non-directory is ENOTDIR. The cause names the component that failed.
Result<void> MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Errorf("mkdir {}: {}", dir, ErrnoText(ENOTDIR));
  }
  // Trailing slashes are passed over so that the search finds the parent: for "/a/b/" `end`
  // becomes 4, the slash found is at 2, and the parent is "/a".
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') {
    --end;
  }
  size_t slash = dir.rfind('/', end - 1);
  // A slash at position 0 means the parent is the root, and no slash means it is the working
  // directory; the recursion stops at either.
  if (slash != std::string::npos && slash > 0) {
    QEL_TRY(MakeDirs(dir.substr(0, slash)));
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    // Saved at once, because the lstat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return Errorf("mkdir {}: {}", dir, ErrnoText(err));
  }
  return {};
}

// Removes `path` when it is a symbolic link; anything else, or nothing, is left alone.
Result<void> RemoveSymlink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return {};
  }
  // ENOENT means the link vanished after the lstat, which is the result wanted anyway.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove {}: {}", path, ErrnoText(errno));
  }
  return {};
}

bool IsBlank(std::string_view s) { return util::TrimSpace(s).empty(); }

}  // namespace

std::string EncodeManifest(const Manifest& m) {
  std::string out = "{";
  AppendMember(out, "name", m.Name);
  out += ',';
  AppendMember(out, "branch", m.Branch);
  out += ',';
  AppendMember(out, "version", m.Version);
  out += ',';
  AppendMember(out, "system", m.System);
  out += ',';
  AppendMember(out, "git_hash", m.GitHash);
  out += ',';
  // A number, so it cannot go through AppendMember, which quotes its value.
  util::AppendJSONString(out, "build_time");
  out += ':';
  out += std::to_string(m.BuildTime);
  out += ',';
  AppendMember(out, "description", m.Description);
  out += '}';
  return out;
}

Manifest DecodeManifest(std::string_view json) {
  Manifest m;
  using util::JsonMember;
  // The file is ours: keys are matched exactly, and a damaged member only leaves its field empty
  // for validate() to judge.
  auto read = util::ReadJson(
      json, "the manifest",
      {.keys = util::JsonKeys::kExactCase,
       .mismatch = util::JsonMismatch::kIsSkipped,
       .wording = util::JsonWording::kGoDecoder},
      {JsonMember::Text("name", m.Name), JsonMember::Text("branch", m.Branch),
       JsonMember::Text("version", m.Version), JsonMember::Text("system", m.System),
       JsonMember::Text("git_hash", m.GitHash), JsonMember::Int64("build_time", m.BuildTime),
       JsonMember::Text("description", m.Description)});
  // Drops whatever was filled in before the failure. The empty manifest does not pass validate, so
  // LoadManifest reports the file as broken.
  if (!read) {
    return Manifest{};
  }
  return m;
}

// Requires a name of exactly three non-blank parts: "a.b.c" has two dots and passes, "a..c" fails
// at its empty middle part, and "a.b" fails the count at the end. Branch, version, hash and build
// time must be set; system and description may be empty.
bool Manifest::validate() const {
  size_t dots = 0;
  size_t start = 0;
  while (true) {
    size_t dot = Name.find('.', start);
    std::string_view part = std::string_view(Name).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || IsBlank(part)) {
      return false;
    }
    if (dot == std::string::npos) {
      break;
    }
    ++dots;
    start = dot + 1;
  }
  return dots == 2 && !Branch.empty() && !Version.empty() && !GitHash.empty() && BuildTime != 0;
}

std::string Manifest::String() const {
  return fmt::format(
      "name: {}\nbranch: {}\nversion: {}\nsystem: {}\ngit_hash: {}\nbuild_time: {}\n"
      "description: {}\n",
      Name, Branch, Version, System, GitHash, BuildTime,
      Description.empty() ? std::string("(none)") : Description);
}

Result<void> Manifest::Store(const std::string& path) const {
  // `.qel` and the temporary file may have arrived as symbolic links among the extracted files
  // of a version. Followed, they would put the manifest into, or truncate and overwrite, whatever
  // they point at outside the directory; the links are removed and real entries made instead.
  const std::string dir = path + "/.qel";
  if (auto removed = RemoveSymlink(dir); !removed) {
    return Errorf("mkdir {} for manifest store fail: {}", dir, removed.error().message());
  }
  if (auto made = MakeDirs(dir); !made) {
    return Errorf("mkdir {} for manifest store fail: {}", dir, made.error().message());
  }
  const std::string tmp = dir + "/manifest.json.tmp";
  if (auto removed = RemoveSymlink(tmp); !removed) {
    return Errorf("create tempfile {} form manifest store fail: {}", tmp,
                  removed.error().message());
  }
  // O_TRUNC clears what an interrupted earlier Store may have left. O_NOFOLLOW makes the open
  // fail, rather than follow, if a link has appeared again since the removal above.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return Errorf("create tempfile {} form manifest store fail: {}", tmp,
                  fmt::format("open {}: {}", tmp, ErrnoText(errno)));
  }
  const std::string body = EncodeManifest(*this);
  FdSink sink(fd.get(), tmp);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (auto written = sink.Write(bytes); !written) {
    return Errorf("save tempfile {} for manifest store fail: {}", tmp, written.error().message());
  }
  // Without this a crash soon after the rename could leave an empty manifest behind.
  if (::fsync(fd.get()) != 0) {
    return Errorf("save tempfile {} for manifest store fail: {}", tmp,
                  fmt::format("sync {}: {}", tmp, ErrnoText(errno)));
  }
  const std::string final_name = dir + "/manifest.json";
  // Both names are in the same directory, so the rename replaces the old manifest in one step: a
  // reader finds either the old file or the complete new one.
  if (::rename(tmp.c_str(), final_name.c_str()) != 0) {
    return Errorf("save {} for manifest store fail: {}", path,
                  fmt::format("rename {} {}: {}", tmp, final_name, ErrnoText(errno)));
  }
  return {};
}

namespace {

constexpr const char* kMarkText = "a download into this directory has not finished\n";

// Syncing a file does not by itself secure its name; the entry belongs to the directory, which has
// to be synced separately.
Result<void> SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return Errorf("sync {}: {}", dir, ErrnoText(errno));
  }
  return {};
}

Result<void> WriteMark(const std::string& path) {
  const std::string dir = path + "/.qel";
  QEL_TRY(RemoveSymlink(dir));
  struct stat st {};
  // Must be found out before MakeDirs, after which a new directory looks like an old one. It also
  // comes after RemoveSymlink, so a directory that takes the place of a removed link counts as
  // new.
  const bool made = ::lstat(dir.c_str(), &st) != 0;
  QEL_TRY(MakeDirs(dir));
  const std::string mark = dir + "/incomplete";
  QEL_TRY(RemoveSymlink(mark));
  UniqueFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return Errorf("open {}: {}", mark, ErrnoText(errno));
  }
  FdSink sink(fd.get(), mark);
  std::string_view text = kMarkText;
  QEL_TRY(sink.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  if (::fsync(fd.get()) != 0) {
    return Errorf("sync {}: {}", mark, ErrnoText(errno));
  }
  // Closed explicitly so that an error from the close is reported.
  QEL_TRY(fd.Close());
  // The mark's name must be on disk too, and so must `.qel` when it was just made.
  QEL_TRY(SyncDir(dir));
  if (made) {
    QEL_TRY(SyncDir(path));
  }
  return {};
}

}  // namespace

// Once this has succeeded the mark has been synced to disk, so work begun afterwards can be
// recognised as unfinished even if the machine goes down in the middle.
Result<void> MarkIncomplete(const std::string& path) {
  if (auto written = WriteMark(path); !written) {
    return Errorf("mark {} incomplete: {}", path, written.error().message());
  }
  return {};
}

// May be called when there is no mark: a missing file counts as success.
Result<void> ClearIncomplete(const std::string& path) {
  const std::string mark = path + "/.qel/incomplete";
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
    return Errorf("unmark {}: {}", path, fmt::format("remove {}: {}", mark, ErrnoText(errno)));
  }
  return {};
}

bool IsIncomplete(const std::string& path) {
  struct stat st {};
  const std::string mark = path + "/.qel/incomplete";
  // Only the existence of the entry counts, not its content; with lstat even a dangling link is a
  // mark.
  return ::lstat(mark.c_str(), &st) == 0;
}

Result<Manifest> LoadManifest(const std::string& path) {
  auto abs = AbsolutePath(path);
  if (!abs) {
    return Errorf("can not access {}", path);
  }
  const std::string file = *abs + "/.qel/manifest.json";
  struct stat st {};
  // Only a missing file gets this message. When stat fails for another reason, the read below is
  // tried and its error is returned instead.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    return Errorf("{} is not exists", file);
  }
  QEL_TRY_ASSIGN(std::string content, ReadFileText(file));
  Manifest m = DecodeManifest(content);
  if (!m.validate()) {
    return Errorf("{} is broken", file);
  }
  log::Verbose("manifest = {}", m.String());
  return m;
}

}  // namespace qel::manifest
