/*
 * Builds small file trees, reads them back from disk and turns archives into plain values that
 * tests can compare. The tree builders report errors through gtest assertions, which return only
 * from the helper itself, so the calling test runs on after a failure. On the archive side, a tree
 * or a hand-made list of records becomes bytes, and the decoding loops turn bytes back into
 * records or nodes that own their contents. The end of the file replaces two C library attribute
 * calls for the whole program; they consult fault settings that tests set and clear, shared under
 * one mutex.
 */
#include "fs_testing.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <variant>

#include "qel/castore/format/archive.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/reader.hpp"
#include "qel/castore/format/writer.hpp"
#include "qel/castore/fs/tar.hpp"

namespace qel::castore::testing {

namespace {

// Reads errno, so it has to run before another call can overwrite it.
std::string Err() { return std::strerror(errno); }

}  // namespace

void MakeFile(const std::string& path, const std::string& contents, mode_t mode) {
  // Created as 0600 and given its real mode only after writing, so a mode such as 0 does not get
  // in the way and the umask cannot remove bits from it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << "open " << path << ": " << Err();
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from where it stopped. Empty
  // contents skip it and leave an empty file.
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    ASSERT_GT(n, 0) << "write " << path << ": " << Err();
    done += static_cast<size_t>(n);
  }
  ASSERT_EQ(::fchmod(fd, mode), 0) << Err();
  ASSERT_EQ(::close(fd), 0) << Err();
}

void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << "mkdir " << path << ": " << Err();
  // mkdir applies the umask to its mode and chmod does not, so this gives exactly `mode`.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << Err();
}

void MakeSymlink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << "symlink " << path << ": " << Err();
}

void MakeFifo(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << "mkfifo " << path << ": " << Err();
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << Err();
}

void SetMtime(const std::string& path, int64_t ns) {
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  // Division rounds towards zero, but utimensat wants a nanosecond part from 0 to 999999999. For
  // ns = -1 the division gives 0 s and -1 ns, which becomes -1 s and 999999999 ns.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec -= 1;
  }
  struct timespec ts[2];
  ts[0].tv_sec = sec;
  ts[0].tv_nsec = nsec;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << "utimensat " << path << ": " << Err();
}

void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << "lsetxattr " << path << " " << name << ": " << Err();
}

// Finds out by trying: it sets an attribute on a scratch file and removes the file again, so a
// later walk of `dir` does not meet it. A directory that cannot be written to counts as
// unsupported.
bool UserXattrsSupported(const std::string& dir) {
  std::string probe = dir + "/.xattr-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  bool ok = ::lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return ok;
}

std::optional<Stat> LStat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path << ": " << Err();
    return std::nullopt;
  }
  Stat out;
  out.mode = st.st_mode;
  // The inverse of the split in SetMtime: -1 s and 999999999 ns give -1 again. The seconds are
  // widened first so that the product is computed in 64 bits.
  out.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.rdev = st.st_rdev;
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link exists.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) {
    ADD_FAILURE() << "readlink " << path << ": " << Err();
    return {};
  }
  // readlink writes no terminating zero; its return value is the only length there is.
  return std::string(buf, static_cast<size_t>(n));
}

Xattrs UserXattrs(const std::string& path) {
  Xattrs out;
  char names[4096];
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  // A listing that fails gives an empty map without failing the test.
  if (n < 0) {
    return out;
  }
  // The list holds names back to back, each ended by a zero byte. For "user.a" followed by
  // "user.bin", i goes from 0 to 7 to 16.
  for (ssize_t i = 0; i < n;) {
    std::string name(names + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    // rfind from position 0 can match only at the start, so this is a prefix test. It drops names
    // of other namespaces, which the system may have set by itself.
    if (name.rfind("user.", 0) != 0) {
      continue;
    }
    char value[4096];
    ssize_t m = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (m >= 0) {
      out[name] = std::string(value, static_cast<size_t>(m));
    }
  }
  return out;
}

mode_t Umask() {
  // The mask can be read only by setting it, so 022 is in force until the second call. A file
  // created by another thread in between would get that mask.
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

Result<Bytes> TarTree(const std::string& root, LocalFSOptions options) {
  LocalFS fs = NewLocalFS(root, options);
  VectorSink sink;
  QEL_TRY(Tar(Context(), sink, fs));
  return sink.Take();
}

std::string DecodedRecord::kind() const { return std::string(RecordName(record)); }

std::vector<DecodedRecord> Records(const Bytes& archive) {
  std::vector<DecodedRecord> out;
  SpanSource src(archive);
  FormatDecoder decoder(src);
  for (;;) {
    // Next has three outcomes: an error, an empty optional at the end, or a record. After an error
    // the records decoded so far are returned.
    auto next = decoder.Next();
    if (!next) {
      ADD_FAILURE() << "decoding records: " << next.error().message();
      return out;
    }
    if (!*next) {
      return out;
    }
    DecodedRecord rec{std::move(**next), {}};
    if (auto* payload = std::get_if<FormatPayload>(&rec.record)) {
      auto bytes = ReadAll(*payload->Data);
      if (!bytes) {
        ADD_FAILURE() << "reading payload: " << bytes.error().message();
        return out;
      }
      rec.payload.assign(bytes->begin(), bytes->end());
      // The source and decoder are local to this function, so the returned record must not keep a
      // pointer for reading from them.
      payload->Data = nullptr;
    }
    out.push_back(std::move(rec));
  }
}

std::vector<DecodedNode> Nodes(const Bytes& archive) {
  std::vector<DecodedNode> out;
  SpanSource src(archive);
  ArchiveDecoder decoder(src);
  for (;;) {
    auto next = decoder.Next();
    if (!next) {
      ADD_FAILURE() << "decoding nodes: " << next.error().message();
      return out;
    }
    if (!*next) {
      return out;
    }
    DecodedNode node;
    // The fields read first exist in all node types. The rest differ by type, so the branches are
    // `if constexpr`: a plain `if` would not compile for a type without, say, Target.
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          node.name = n.Name;
          node.mode = n.Mode;
          node.uid = n.UID;
          node.gid = n.GID;
          node.mtime_ns = n.MTime.time_since_epoch().count();
          if (n.Xattrs) {
            node.xattrs = *n.Xattrs;
          }
          if constexpr (std::is_same_v<T, NodeDirectory>) {
            node.kind = "dir";
          } else if constexpr (std::is_same_v<T, NodeFile>) {
            node.kind = "file";
            auto bytes = ReadAll(*n.Data);
            // Contents that cannot be read fail the test, but the node is still returned, with
            // empty contents, and decoding goes on.
            if (!bytes) {
              ADD_FAILURE() << "reading " << n.Name << ": " << bytes.error().message();
            } else {
              node.contents.assign(bytes->begin(), bytes->end());
            }
          } else if constexpr (std::is_same_v<T, NodeSymlink>) {
            node.kind = "symlink";
            node.target = n.Target;
          } else {
            node.kind = "device";
            node.major = n.Major;
            node.minor = n.Minor;
          }
        },
        **next);
    out.push_back(std::move(node));
  }
}

RecordWriter& RecordWriter::Add(const FormatRecord& record) {
  // Each record gets a new encoder over the same sink, so the encoder carries nothing from one
  // record to the next and tests can add records in an order of their choosing.
  FormatEncoder encoder(sink_);
  auto written = encoder.Encode(record);
  // EXPECT because ASSERT needs a function returning void. The message is evaluated only on
  // failure, when there is an error to ask for.
  EXPECT_TRUE(written.has_value()) << written.error().message();
  return *this;
}

FormatEntry EntryRecord(uint32_t stat_mode, int64_t mtime_ns) {
  FormatEntry e;
  e.FeatureFlags = TarFeatureFlags;
  e.Mode = StatModeToFilemode(stat_mode);
  e.UID = ::getuid();
  e.GID = ::getgid();
  e.MTime = Time(std::chrono::nanoseconds(mtime_ns));
  return e;
}

FormatFilename FilenameRecord(const std::string& name) {
  FormatFilename f;
  // The size is 17 more than the name's length, so "abc" gives 20. A payload adds 16 to its data
  // instead.
  f.Header.Size = 17 + name.size();
  f.Name = name;
  return f;
}

FormatSymlink SymlinkRecord(const std::string& target) {
  FormatSymlink s;
  s.Header.Size = 17 + target.size();
  s.Target = target;
  return s;
}

// `size` is not checked against `data`, so a test can declare more or fewer bytes than the source
// holds.
FormatPayload PayloadRecord(SpanSource& data, uint64_t size) {
  FormatPayload p;
  p.Header.Size = 16 + size;
  p.Data = &data;
  return p;
}

FormatGoodbye GoodbyeRecord() {
  FormatGoodbye g;
  g.Header.Size = 40;
  // These numbers are constants, not computed from the records written before.
  g.Items.push_back(FormatGoodbyeItem{64, 40, CaFormatGoodbyeTailMarker});
  return g;
}

bool IsRoot() { return ::geteuid() == 0; }

// The child has its own copy of memory, so only the returned string comes back, through a pipe.
// Assertions that fail inside `body` as root are lost with the child; it must report through its
// result.
std::string RunUnprivileged(const std::function<std::string()>& body) {
  if (!IsRoot()) {
    return body();
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    return "pipe: " + Err();
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    return "fork: " + Err();
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    // The group goes first: once the user is changed, the process may no longer change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      result = "dropping privileges failed";
    } else {
      result = body();
    }
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes only when no write end is open; that is why the parent
  // closed its own above. Reading comes before waitpid because a child with more output than the
  // pipe holds would otherwise never finish.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

namespace {

// Guards the settings below, since a replaced call may run on a reader's walker thread while the
// test thread changes them.
std::mutex fault_mu;
std::string fault_path;
// Zero means no fault is set, whatever the path says.
int fault_errno = 0;
std::string read_fault_path;
std::string read_fault_name;
int read_fault_errno = 0;

}  // namespace

// Holds one fault at a time: a second call replaces the first. The read fault is separate, so both
// can be active together.
void FailXattrListing(const std::string& path, int err) {
  std::scoped_lock lock(fault_mu);
  fault_path = path;
  fault_errno = err;
}

void FailXattrRead(const std::string& path, const std::string& name, int err) {
  std::scoped_lock lock(fault_mu);
  read_fault_path = path;
  read_fault_name = name;
  read_fault_errno = err;
}

// The settings are globals that outlive a test, so a test that sets a fault has to clear it.
void ClearXattrFaults() {
  std::scoped_lock lock(fault_mu);
  fault_path.clear();
  fault_errno = 0;
  read_fault_path.clear();
  read_fault_name.clear();
  read_fault_errno = 0;
}

}  // namespace qel::castore::testing

// Interposes the C library's llistxattr for this test program, so that a filesystem without
// attribute support (or a failing one) can be imitated on any disk.
extern "C" ssize_t llistxattr(const char* path, char* list, size_t size) noexcept {
  using namespace qel::castore::testing;
  {
    std::scoped_lock lock(fault_mu);
    // Compares the text of the path, so another spelling of the same file does not match.
    if (fault_errno != 0 && path != nullptr && fault_path == path) {
      errno = fault_errno;
      return -1;
    }
  }
  using Fn = ssize_t (*)(const char*, char*, size_t);
  // RTLD_NEXT finds the definition after this one, the C library's; calling llistxattr by name
  // would recurse. The lookup happens once, and the mutex is already released here.
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "llistxattr"));
  return real(path, list, size);
}

// Interposes lgetxattr likewise, to imitate an attribute that changes between listing and reading.
extern "C" ssize_t lgetxattr(const char* path, const char* name, void* value,
                             size_t size) noexcept {
  using namespace qel::castore::testing;
  {
    std::scoped_lock lock(fault_mu);
    // Path and name must both match, so the file's other attributes stay readable.
    if (read_fault_errno != 0 && path != nullptr && name != nullptr && read_fault_path == path &&
        read_fault_name == name) {
      errno = read_fault_errno;
      return -1;
    }
  }
  using Fn = ssize_t (*)(const char*, const char*, void*, size_t);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "lgetxattr"));
  return real(path, name, value, size);
}
