/*
 * Checks how archives are unpacked into real directories below a temporary one. The archive bytes
 * come either from TarTree, run over a tree built on disk, or from records strung together by hand
 * in a RecordWriter, which allows sequences no real tree would give. Extract passes those bytes
 * through UnTar into a LocalFS, and the tests then read the result back from disk with LStat,
 * ReadFile and UserXattrs. Two tests call the LocalFS directly, without an archive, and one puts
 * HookedWriter between UnTar and the LocalFS to act in the middle of an extraction. What can be
 * checked depends on the user: device nodes and foreign owners need root.
 */
#include "qel/castore/fs/untar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs_testing.hpp"

#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/tar.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using namespace testing;
using qel::testing::ReadFile;
using UnTarTest = qel::testing::TempDirTest;

// In nanoseconds since the epoch. The last nine digits are not zero, so a time cut to whole
// seconds or microseconds on the way would not compare equal.
constexpr int64_t kTime = 1'700'000'000'123'456'789;

// Runs one whole extraction with a writer of its own, so calls share nothing but what is already
// on disk under `root`. The result is UnTar's, unchanged, for the caller to check.
Result<void> Extract(const Bytes& archive, const std::string& root, LocalFSOptions options = {},
                     const Context& ctx = Context()) {
  LocalFS fs = NewLocalFS(root, options);
  SpanSource src(archive);
  return UnTar(ctx, src, fs);
}

// A xorshift generator with a fixed seed: every run gives the same bytes, and a shorter result is
// a prefix of a longer one. The seed must not be zero, because shifts and xors of zero stay zero
// and the output would be all NUL bytes.
std::string Pseudorandom(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// Calls through to a LocalFS and runs `after_dir` once the first directory was created.
class HookedWriter : public FilesystemWriter {
 public:
  HookedWriter(FilesystemWriter& inner, std::function<void()> after_dir)
      : inner_(inner), after_dir_(std::move(after_dir)) {}
  Result<void> CreateDevice(const NodeDevice& n) override { return inner_.CreateDevice(n); }
  Result<void> CreateDir(const NodeDirectory& n) override {
    // The hook runs after every directory, even one that could not be created, and the inner
    // result is returned untouched. A hook that must act once has to see to that itself;
    // cancelling twice does no harm here.
    auto r = inner_.CreateDir(n);
    after_dir_();
    return r;
  }
  Result<void> CreateFile(const NodeFile& n) override { return inner_.CreateFile(n); }
  Result<void> CreateSymlink(const NodeSymlink& n) override { return inner_.CreateSymlink(n); }
  Result<void> Finish() override { return inner_.Finish(); }

 private:
  FilesystemWriter& inner_;
  std::function<void()> after_dir_;
};

// Archives a tree with many kinds of nodes, extracts it elsewhere and compares the two trees path
// by path. Expected values are read from the source tree, not written down, so the umask and the
// user running the test do not matter.
TEST_F(UnTarTest, RoundTripReproducesTheTree) {
  const std::string src = dir_ / "src";
  const std::string out = dir_ / "out";
  const bool xattrs = UserXattrsSupported(dir_.path().string());
  const bool root = IsRoot();
  // 5 MiB and 7 bytes, 5242887 in all: an odd length, so copying in blocks of any even size ends
  // with a partial block.
  const std::string big = Pseudorandom(5 * 1024 * 1024 + 7);

  MakeDir(src, 0751);
  MakeFile(src + "/empty", "", 0600);
  MakeFile(src + "/small", "hello", 0644);
  MakeFile(src + "/big", big, 0640);
  MakeFile(src + "/setuid", "#!/bin/sh\n", 04755);
  MakeDir(src + "/d", 0750);
  MakeDir(src + "/d/nested", 0755);
  MakeFile(src + "/d/nested/deep", "deep", 0444);
  MakeDir(src + "/d/sticky", 01777);
  MakeDir(src + "/e", 0700);
  MakeSymlink("small", src + "/l");
  MakeSymlink("d", src + "/ld");
  MakeSymlink("/nonexistent/x", src + "/dangling");
  MakeFifo(src + "/p");
  MakeFile(src + "/old", "before 1970", 0644);
  MakeFile(src + "/ns", "nanoseconds", 0644);
  if (xattrs) {
    SetXattr(src + "/small", "user.a", "1");
    // An attribute with an empty value must come back as present and empty, which is different
    // from being absent.
    SetXattr(src + "/small", "user.empty", "");
    SetXattr(src + "/d", "user.dir", "yes");
  }
  if (root) {
    ASSERT_EQ(::mknod((src + "/dev").c_str(), S_IFCHR | 0620, ::makedev(1, 3)), 0);
    SetMtime(src + "/dev", kTime + 5);
  }
  // Times are set only after the whole tree exists, since adding an entry changes the time of its
  // directory. This one lies before the epoch: -1000.000000123 s, which a timespec holds as -1001
  // s plus 999999877 ns, so rounding toward zero would show.
  SetMtime(src + "/old", -1'000'000'000'123);
  SetMtime(src + "/ns", kTime);
  SetMtime(src + "/d/nested/deep", kTime + 1);
  SetMtime(src + "/d/sticky", kTime + 2);
  SetMtime(src + "/e", kTime + 3);
  SetMtime(src + "/big", kTime + 4);

  auto archive = TarTree(src);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  auto extracted = Extract(*archive, out);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message();

  struct Want {
    std::string path;
    bool check_time;  // directories with children get a new time from their creation
  };
  // "/p" is left out because named pipes are not archived; its absence is checked after the loop.
  // The links have their times unchecked, while "/d/sticky" and "/e" are directories without
  // children, so their times can be compared.
  std::vector<Want> want = {
      {"", false},          {"/empty", true}, {"/small", true},     {"/big", true},
      {"/setuid", true},    {"/d", false},    {"/d/nested", false}, {"/d/nested/deep", true},
      {"/d/sticky", true},  {"/e", true},     {"/l", false},        {"/ld", false},
      {"/dangling", false}, {"/old", true},   {"/ns", true},
  };
  if (root) {
    want.push_back({"/dev", true});
  }
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    auto a = LStat(src + w.path);
    auto b = LStat(out + w.path);
    // Stops the test at the first missing path, as the checks below dereference both results.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->mode, a->mode);  // type, permissions, setuid and sticky bits
    EXPECT_EQ(b->uid, a->uid);
    if (w.check_time) {
      EXPECT_EQ(b->mtime_ns, a->mtime_ns);
    }
    if (S_ISREG(a->mode)) {
      EXPECT_EQ(ReadFile(out + w.path), ReadFile(src + w.path));
    }
    if (S_ISLNK(a->mode)) {
      EXPECT_EQ(LinkTarget(out + w.path), LinkTarget(src + w.path));
    }
    if (S_ISCHR(a->mode)) {
      EXPECT_EQ(b->rdev, a->rdev);
    }
    EXPECT_EQ(UserXattrs(out + w.path), UserXattrs(src + w.path));
  }
  EXPECT_FALSE(Exists(out + "/p"));
  // The link to a directory came back as a link, not as a copy of the directory.
  EXPECT_TRUE(S_ISLNK(LStat(out + "/ld")->mode));
}

// Extraction merges into what is there: files of the same name are replaced, directories of the
// same name are kept with their other contents, and names the archive does not mention stay.
TEST_F(UnTarTest, ExtractingIntoAnExistingDirectory) {
  const std::string src = dir_ / "src";
  const std::string out = dir_ / "out";
  MakeDir(src, 0755);
  MakeFile(src + "/a", "new a");
  MakeFile(src + "/tree", "now a file");
  MakeDir(src + "/d");
  MakeFile(src + "/d/f", "f");
  SetMtime(src, kTime);
  auto archive = TarTree(src);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();

  MakeDir(out, 0700);
  MakeFile(out + "/a", "old a");
  MakeFile(out + "/keep", "not in the archive");
  MakeDir(out + "/tree");
  MakeDir(out + "/tree/sub");
  MakeFile(out + "/tree/sub/x", "x");
  // "tree" is a filled directory that has to make way for a file. Its removal must delete this
  // link itself; following it would lead to the real root of the file system.
  MakeSymlink("/", out + "/tree/sub/root-link");
  MakeDir(out + "/d");
  MakeFile(out + "/d/other", "other");
  auto extracted = Extract(*archive, out);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message();

  EXPECT_EQ(ReadFile(out + "/a"), "new a");
  EXPECT_EQ(ReadFile(out + "/keep"), "not in the archive");
  EXPECT_EQ(ReadFile(out + "/tree"), "now a file");
  EXPECT_EQ(ReadFile(out + "/d/f"), "f");
  EXPECT_EQ(ReadFile(out + "/d/other"), "other");
  // The root's own mode comes from the archive's root entry.
  EXPECT_EQ(LStat(out)->mode & 07777, 0755u);
}

// Existing objects that extraction does not replace. Each case prepares "x" in a new target
// directory, then extracts an archive whose root has the single child "x", and the error text must
// match exactly.
TEST_F(UnTarTest, ConflictsWithExistingObjects) {
  const std::string outside = dir_ / "outside";
  MakeDir(outside);
  struct Case {
    std::string name;
    std::function<void(const std::string& out)> prepare;
    std::function<void(RecordWriter&)> node;  // one child "x" of the root
    std::string want;                         // with "OUT" for the target directory
  };
  // A link to a directory does not count as a directory here, so nothing is extracted through it.
  // A link does not replace a directory either, even an empty one, whereas the test above shows a
  // regular file doing so.
  const Case cases[] = {
      {"directory over a file", [](const std::string& out) { MakeFile(out + "/x", "file"); },
       [](RecordWriter& w) { w.Add(EntryRecord(S_IFDIR | 0755)).Add(GoodbyeRecord()); },
       "OUT/x exists and is not a directory"},
      {"directory over a link to a directory",
       [&](const std::string& out) { MakeSymlink(outside, out + "/x"); },
       [](RecordWriter& w) { w.Add(EntryRecord(S_IFDIR | 0755)).Add(GoodbyeRecord()); },
       "OUT/x exists and is not a directory"},
      {"link over a directory", [](const std::string& out) { MakeDir(out + "/x"); },
       [](RecordWriter& w) { w.Add(EntryRecord(S_IFLNK | 0777)).Add(SymlinkRecord("t")); },
       "unlink OUT/x: is a directory"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / ("out" + std::to_string(i++));
    MakeDir(out);
    c.prepare(out);
    RecordWriter w;
    w.Add(EntryRecord(S_IFDIR | 0755)).Add(FilenameRecord("x"));
    c.node(w);
    // Closes the root. The directory cases have already closed "x" with a goodbye record of their
    // own; a link has no children and needs none.
    w.Add(GoodbyeRecord());
    auto result = Extract(w.bytes(), out);
    ASSERT_FALSE(result.has_value());
    std::string want = c.want;
    // Replaces the first "OUT" only, which is enough as each text holds one. A case without it
    // would make replace() throw, since find() then returns npos.
    want.replace(want.find("OUT"), 3, out);
    EXPECT_EQ(result.error().message(), want);
  }
}

// An entry with time 0 is treated specially: a regular file gets its contents but neither the
// archived mode nor the time.
TEST_F(UnTarTest, AFileAtTheEpochKeepsItsCreationMode) {
  const std::string out = dir_ / "out";
  const std::string contents = "#!/bin/sh\n";
  SpanSource data(ByteSpan(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
  RecordWriter w;
  // The first goodbye record closes "g", the second the root. The 0 passed to EntryRecord for "f"
  // and "g" is the modification time.
  w.Add(EntryRecord(S_IFDIR | 0755))
      .Add(FilenameRecord("f"))
      .Add(EntryRecord(S_IFREG | 0755, 0))
      .Add(PayloadRecord(data, contents.size()))
      .Add(FilenameRecord("g"))
      .Add(EntryRecord(S_IFDIR | 0700, 0))
      .Add(GoodbyeRecord())
      .Add(GoodbyeRecord());
  auto result = Extract(w.bytes(), out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto f = LStat(out + "/f");
  ASSERT_TRUE(f);
  // The entry says 0755, yet the file keeps what creation gave it: with umask 022 that is 0666 &
  // ~022 = 0644.
  EXPECT_EQ(f->mode & 07777, 0666u & ~Umask());
  EXPECT_NE(f->mtime_ns, 0);
  EXPECT_EQ(ReadFile(out + "/f"), contents);
  // A directory at the epoch still gets its mode; only its times are left alone.
  auto g = LStat(out + "/g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->mode & 07777, 0700u);
  EXPECT_NE(g->mtime_ns, 0);
}

// NoSameOwner turns off the attributes together with the owner, but not the mode;
// NoSamePermissions turns off the mode alone. Every case extracts the same file, so only the
// options make the difference.
TEST_F(UnTarTest, OptionsDecideWhatIsApplied) {
  const bool xattrs = UserXattrsSupported(dir_.path().string());
  const bool root = IsRoot();
  // One file owned by 1234:1234 with mode 0700 and an attribute.
  const std::string contents = "x";
  struct Case {
    std::string name;
    LocalFSOptions options;
    bool owner_and_xattrs, permissions;
  };
  LocalFSOptions no_owner;
  no_owner.NoSameOwner = true;
  LocalFSOptions no_perms;
  no_perms.NoSamePermissions = true;
  const Case cases[] = {
      {"defaults", {}, true, true},
      {"NoSameOwner", no_owner, false, true},
      {"NoSamePermissions", no_perms, true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root only the NoSameOwner case is left to run.
    if (c.owner_and_xattrs && !root) {
      continue;  // changing the owner to someone else needs root
    }
    SpanSource data(ByteSpan(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
    FormatEntry entry = EntryRecord(S_IFREG | 0700);
    entry.UID = 1234;
    entry.GID = 1234;
    RecordWriter w;
    w.Add(EntryRecord(S_IFDIR | 0755)).Add(FilenameRecord("f")).Add(entry);
    if (xattrs) {
      FormatXAttr x;
      // The length is given because the name and the value are separated by a NUL, at which a
      // plain C string would end: 6 bytes of "user.k", the NUL and "v" make 8. The size below
      // repeats that 8, so both change together.
      x.NameAndValue = std::string("user.k\0v", 8);
      x.Header.Size = 16 + 8 + 1;
      w.Add(x);
    }
    w.Add(PayloadRecord(data, contents.size())).Add(GoodbyeRecord());
    const std::string out = dir_ / ("out" + std::to_string(i++));
    auto result = Extract(w.bytes(), out, c.options);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto st = LStat(out + "/f");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->uid, c.owner_and_xattrs ? 1234u : ::getuid());
    // The conditional binds weaker than the &, so the umask applies only to the second branch.
    // With umask 022 the file has 0700 when modes are applied and 0644 when not.
    EXPECT_EQ(st->mode & 07777, c.permissions ? 0700u : 0666u & ~Umask());
    if (xattrs) {
      EXPECT_EQ(UserXattrs(out + "/f").count("user.k"), c.owner_and_xattrs ? 1u : 0u);
    }
  }
}

TEST_F(UnTarTest, DeviceNodesGetTheirNumbersModeAndTimes) {
  if (!IsRoot()) {
    GTEST_SKIP() << "creating device nodes needs root";
  }
  const std::string out = dir_ / "out";
  FormatDevice dev;
  dev.Major = 1;
  dev.Minor = 3;
  RecordWriter w;
  w.Add(EntryRecord(S_IFDIR | 0755))
      .Add(FilenameRecord("null"))
      .Add(EntryRecord(S_IFCHR | 0620, kTime))
      .Add(dev)
      .Add(GoodbyeRecord());
  auto result = Extract(w.bytes(), out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto st = LStat(out + "/null");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISCHR(st->mode));
  // mknod applies the umask, so under 022 it would leave 0600. The exact 0620 shows that the mode
  // is set again after creation.
  EXPECT_EQ(st->mode & 07777, 0620u);
  EXPECT_EQ(st->rdev, ::makedev(1, 3));
  EXPECT_EQ(st->mtime_ns, kTime);
}

TEST_F(UnTarTest, DeviceNodeWithoutThePrivilegeFailsNamingThePath) {
  const std::string out = dir_ / "out";
  MakeDir(out, 0777);
  // The unprivileged user must be able to reach `out` and write in it. Otherwise the call would
  // fail on access to the path and not on the missing right to create a device.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // The outcome comes back as text and is compared outside, so the code run without privileges
  // makes no test assertions itself.
  std::string got = RunUnprivileged([&]() -> std::string {
    LocalFS fs = NewLocalFS(out, {});
    NodeDevice n;
    n.Name = "null";
    n.Mode = NodeMode(NodeMode::kDevice | NodeMode::kCharDevice | 0620);
    n.Major = 1;
    n.Minor = 3;
    auto r = fs.CreateDevice(n);
    return r.has_value() ? "no error" : r.error().message();
  });
  EXPECT_EQ(got, "mknod " + out + "/null: operation not permitted");
}

// Cancelled before the start, extraction creates nothing, not even the target directory. Cancelled
// midway, it stops before the next node and leaves what it has already made.
TEST_F(UnTarTest, CancellationBetweenNodes) {
  const std::string src = dir_ / "src";
  MakeDir(src);
  MakeFile(src + "/a", "a");
  MakeDir(src + "/d");
  auto archive = TarTree(src);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  {
    CancelSource cancel;
    cancel.Cancel();
    auto result = Extract(*archive, dir_ / "before", {}, cancel.context());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Interrupted);
    EXPECT_FALSE(Exists(dir_ / "before"));
  }
  {
    const std::string out = dir_ / "midway";
    CancelSource cancel;
    LocalFS fs = NewLocalFS(out, {});
    // The first directory created is the archive's root, so the cancellation falls after `out`
    // exists and before its first child "a".
    HookedWriter writer(fs, [&] { cancel.Cancel(); });
    SpanSource in(*archive);
    auto result = UnTar(cancel.context(), in, writer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Interrupted);
    EXPECT_TRUE(Exists(out));
    EXPECT_FALSE(Exists(out + "/a"));
    EXPECT_FALSE(Exists(out + "/d"));
  }
}

// Tries names and links that lead to a directory beside the target. Whatever the outcome of the
// extraction, that directory must still hold just its one file with the old contents.
TEST_F(UnTarTest, ExtractionNeverWritesOutsideItsRoot) {
  const std::string outside = dir_ / "outside";
  MakeDir(outside);
  MakeFile(outside + "/victim", "untouched");
  const std::string payload = "pwned";

  struct Case {
    std::string name;
    std::function<void(const std::string& out)> prepare;
    std::function<void(RecordWriter&, SpanSource&)> children;  // inside the root directory
    bool fails;
  };
  // A file over a link is the one case that succeeds: the link is replaced by a new file, and the
  // file it pointed to is not opened for writing. The others must fail.
  const Case cases[] = {
      {"a link to outside, then a directory of the same name", [](const std::string&) {},
       [&](RecordWriter& w, SpanSource& data) {
         w.Add(FilenameRecord("d"))
             .Add(EntryRecord(S_IFLNK | 0777))
             .Add(SymlinkRecord(outside))
             .Add(FilenameRecord("d"))
             .Add(EntryRecord(S_IFDIR | 0755))
             .Add(FilenameRecord("victim"))
             .Add(EntryRecord(S_IFREG | 0644))
             .Add(PayloadRecord(data, payload.size()))
             .Add(GoodbyeRecord());
       },
       true},
      {"a directory where a link to outside already exists",
       [&](const std::string& out) { MakeSymlink(outside, out + "/d"); },
       [&](RecordWriter& w, SpanSource& data) {
         w.Add(FilenameRecord("d"))
             .Add(EntryRecord(S_IFDIR | 0755))
             .Add(FilenameRecord("victim"))
             .Add(EntryRecord(S_IFREG | 0644))
             .Add(PayloadRecord(data, payload.size()))
             .Add(GoodbyeRecord());
       },
       true},
      {"a file over a link to a file outside",
       [&](const std::string& out) { MakeSymlink(outside + "/victim", out + "/f"); },
       [&](RecordWriter& w, SpanSource& data) {
         w.Add(FilenameRecord("f"))
             .Add(EntryRecord(S_IFREG | 0644))
             .Add(PayloadRecord(data, payload.size()));
       },
       false},
      {"a file named ..", [](const std::string&) {},
       [&](RecordWriter& w, SpanSource& data) {
         w.Add(FilenameRecord(".."))
             .Add(EntryRecord(S_IFREG | 0644))
             .Add(PayloadRecord(data, payload.size()));
       },
       true},
      {"a name with a slash", [](const std::string&) {},
       [&](RecordWriter& w, SpanSource& data) {
         w.Add(FilenameRecord("../outside/victim"))
             .Add(EntryRecord(S_IFREG | 0644))
             .Add(PayloadRecord(data, payload.size()));
       },
       true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / ("out" + std::to_string(i++));
    MakeDir(out);
    c.prepare(out);
    SpanSource data(ByteSpan(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    RecordWriter w;
    w.Add(EntryRecord(S_IFDIR | 0755));
    c.children(w, data);
    w.Add(GoodbyeRecord());
    auto result = Extract(w.bytes(), out);
    // Not an ASSERT, so the checks on the outside directory still run when the outcome is not the
    // expected one.
    EXPECT_EQ(result.has_value(), !c.fails) << (result ? "" : result.error().message());
    EXPECT_EQ(ReadFile(outside + "/victim"), "untouched");
    EXPECT_EQ(LStat(outside)->mode & 07777, 0755u);
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(outside)) {
      entries.push_back(e.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"victim"});
  }
}

// Calls the writer directly, so the refusals shown here are its own and do not rest on checks made
// while reading an archive.
TEST_F(UnTarTest, WriterRefusesPathsThatLeaveTheRoot) {
  const std::string out = dir_ / "out";
  const std::string outside = dir_ / "outside";
  MakeDir(out);
  MakeDir(outside);
  MakeSymlink(outside, out + "/link");
  MakeFile(out + "/file", "f");
  LocalFS fs = NewLocalFS(out, {});
  struct Case {
    std::string name, want;
  };
  // The first four are decided from the text of the path alone: "a/../../x" goes one level down
  // and two up, and is refused although "a" does not exist. The escape bytes are printed as
  // visible text in the message. In the last three the parent is looked up on disk: links are not
  // followed, and a missing parent is not created.
  const Case cases[] = {
      {"..", "refusing to write '..' outside of " + out},
      {"../outside/x", "refusing to write '../outside/x' outside of " + out},
      {"a/../../x", "refusing to write 'a/../../x' outside of " + out},
      {"../\x1b[2J\n", "refusing to write '../\\x1b[2J\\n' outside of " + out},
      {"link/x", out + "/link exists and is not a directory"},
      {"file/x", out + "/file exists and is not a directory"},
      {"missing/x", "lstat " + out + "/missing: no such file or directory"},
  };
  // All cases share one writer, so a refusal must leave it usable. Directories and links have to
  // give the same message, which ties the check to the path and not to the kind of node.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirectory dir;
    dir.Name = c.name;
    dir.Mode = NodeMode(NodeMode::kDir | 0755);
    auto made = fs.CreateDir(dir);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), c.want);
    NodeSymlink link;
    link.Name = c.name;
    link.Target = "t";
    auto linked = fs.CreateSymlink(link);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message(), c.want);
  }
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(outside)) {
    entries.push_back(e.path().string());
  }
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace qel::castore
