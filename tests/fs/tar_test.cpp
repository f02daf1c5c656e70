/*
 * Runs the archiver on small trees and decodes what it wrote, checking record order, sizes and the
 * goodbye table's offsets. Tar pulls nodes one at a time from a FilesystemReader and writes
 * encoded records to a ByteSink, so the tests steer it from either end: a wrapped reader cancels
 * or alters files between nodes, and a limited sink or a closed pipe makes writing fail. The
 * failure tests check the error reported, and some also check which bytes had already been written
 * or that the directory walker ends.
 */
#include "qel/castore/fs/tar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fs_testing.hpp"

#include "qel/base/concurrency/pipe.hpp"
#include "qel/base/concurrency/task_group.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/sip.hpp"
#include "qel/castore/fs/localfs.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using namespace testing;
using TarTest = qel::testing::TempDirTest;

// Reduces the records to their type names in stream order, so a whole archive's structure can be
// compared in one assertion.
std::vector<std::string> Kinds(const std::vector<DecodedRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    out.push_back(r.kind());
  }
  return out;
}

// Hashes the raw name bytes without a terminator, which is how goodbye items identify a child.
uint64_t NameHash(const std::string& name) {
  return SipHash(ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

// Passes nodes through from another reader and calls `hook` on each before handing it on.
class HookedReader : public FilesystemReader {
 public:
  // Keeps a reference to the inner reader, which must outlive this one.
  HookedReader(FilesystemReader& inner, std::function<void(const File&)> hook)
      : inner_(inner), hook_(std::move(hook)) {}
  Result<std::optional<File>> Next() override {
    auto next = inner_.Next();
    // Errors and the end of the nodes pass through without a call to the hook; only a real node
    // triggers it.
    if (next && *next) {
      hook_(**next);
    }
    return next;
  }

 private:
  FilesystemReader& inner_;
  std::function<void(const File&)> hook_;
};

// A sink that fails every write after the first `allowed` bytes.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(size_t allowed) : allowed_(allowed) {}
  Result<void> Write(ByteSpan data) override {
    // A write that would cross the limit is refused whole and not counted. With a limit of 64, a
    // first write of 64 bytes succeeds and any non-empty write after it fails.
    if (written_ + data.size() > allowed_) {
      return Fail("sink is full");
    }
    written_ += data.size();
    return {};
  }

 private:
  size_t allowed_;
  size_t written_ = 0;
};

TEST_F(TarTest, RootThatIsAFileIsItsEntryAttributesAndPayloadOnly) {
  const std::string file = dir_ / "f";
  MakeFile(file, "hello", 0640);
  SetMtime(file, 1'700'000'000'123'456'789);
  // Not every file system takes user attributes, so the expected records depend on what the
  // temporary directory supports.
  bool xattrs = UserXattrsSupported(dir_.path().string());
  if (xattrs) {
    // Set in descending order, so that finding "user.a" first shows the archiver sorts by name.
    SetXattr(file, "user.z", "last");
    SetXattr(file, "user.a", "");
  }
  auto archive = TarTree(file);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  auto records = Records(*archive);
  // A root has no name record, and a file has no goodbye table, which leaves just these two kinds.
  std::vector<std::string> want = {"FormatEntry", "FormatPayload"};
  if (xattrs) {
    want = {"FormatEntry", "FormatXAttr", "FormatXAttr", "FormatPayload"};
  }
  ASSERT_EQ(Kinds(records), want);
  const auto& entry = std::get<FormatEntry>(records[0].record);
  EXPECT_EQ(entry.FeatureFlags, TarFeatureFlags);
  // 0100640 is the regular-file type 0100000 combined with the permissions 0640.
  EXPECT_EQ(FilemodeToStatMode(entry.Mode), 0100640u);
  EXPECT_EQ(entry.Flags, 0u);
  EXPECT_EQ(entry.MTime.time_since_epoch().count(), 1'700'000'000'123'456'789);
  EXPECT_EQ(entry.UID, static_cast<int64_t>(::getuid()));
  if (xattrs) {
    // Names in ascending byte order; an empty value still carries both zero bytes.
    const auto& first = std::get<FormatXAttr>(records[1].record);
    // The explicit length keeps the embedded zero byte, at which a plain literal would end: six
    // name bytes plus the separator make 7.
    EXPECT_EQ(first.NameAndValue, std::string("user.a\0", 7));
    // 16 header bytes, the 6-byte name, an empty value and two zero bytes make 24.
    EXPECT_EQ(first.Header.Size, 18u + 6u);
    EXPECT_EQ(std::get<FormatXAttr>(records[2].record).NameAndValue,
              std::string("user.z\0last", 11));
  }
  EXPECT_EQ(records.back().payload, "hello");
  // 16 header bytes plus the 5 bytes of "hello".
  EXPECT_EQ(std::get<FormatPayload>(records.back().record).Header.Size, 21u);
}

TEST_F(TarTest, NamedPipeAtTheRootGivesAnEmptyArchive) {
  const std::string fifo = dir_ / "p";
  MakeFifo(fifo);
  ::testing::internal::CaptureStderr();
  auto archive = TarTree(fifo);
  // Fetched before the assertions, because a failing ASSERT returns at once and would leave the
  // capture running.
  std::string err = ::testing::internal::GetCapturedStderr();
  // Skipping the sole node is no error: the call succeeds with zero bytes and only stderr tells of
  // it.
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_TRUE(archive->empty());
  EXPECT_EQ(err, "skipping 'p' : unsupported node type\n");
}

TEST_F(TarTest, SkippedNodeKeepsItsNameAndGoodbyeItem) {
  const std::string root = dir_.path().string();
  MakeFile(root + "/a", "1");
  MakeFifo(root + "/p");
  MakeFile(root + "/z", "26");
  ::testing::internal::CaptureStderr();
  auto archive = TarTree(root);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(err, "skipping 'p' : unsupported node type\n");

  auto records = Records(*archive);
  ASSERT_EQ(Kinds(records),
            (std::vector<std::string>{"FormatEntry", "FormatFilename", "FormatEntry",
                                      "FormatPayload", "FormatFilename", "FormatFilename",
                                      "FormatEntry", "FormatPayload", "FormatGoodbye"}));
  // The pipe's name record was written before its type was rejected, so "p" is followed directly
  // by "z" with no entry between.
  EXPECT_EQ(std::get<FormatFilename>(records[4].record).Name, "p");
  EXPECT_EQ(std::get<FormatFilename>(records[5].record).Name, "z");

  // Layout: root entry 64 | "a": name 18, entry 64, payload 17 | "p": name 18 | "z": name 18,
  // entry 64, payload 18 | goodbye at 64 + 99 + 18 + 100 = 281.
  const auto& goodbye = std::get<FormatGoodbye>(records.back().record);
  // Three children, the skipped pipe among them, plus the closing tail item.
  ASSERT_EQ(goodbye.Items.size(), 4u);
  EXPECT_EQ(goodbye.Header.Size, 16u + 24u * 4u);
  struct Want {
    std::string name;
    uint64_t offset, size;
  };
  // An offset counts backwards from the goodbye record to the child's name record. "a" starts at
  // 64, "p" at 64 + 99 = 163 and "z" at 163 + 18 = 181, giving 217, 118 and 100.
  const Want want[] = {{"a", 281 - 64, 99}, {"p", 281 - 163, 18}, {"z", 281 - 181, 100}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    bool found = false;
    // Looks items up by hash, so the table's order does not matter here, and stops before the last
    // one, which is the tail and not a child.
    for (size_t i = 0; i + 1 < goodbye.Items.size(); ++i) {
      if (goodbye.Items[i].Hash == NameHash(w.name)) {
        found = true;
        EXPECT_EQ(goodbye.Items[i].Offset, w.offset);
        EXPECT_EQ(goodbye.Items[i].Size, w.size);
      }
    }
    EXPECT_TRUE(found);
  }
  // The tail reaches back 281 bytes to the start of the directory's own entry, and its size is
  // that of the goodbye record itself, 16 + 96 = 112.
  EXPECT_EQ(goodbye.Items.back(), (FormatGoodbyeItem{281, 16 + 24 * 4, CaFormatGoodbyeTailMarker}));
  EXPECT_EQ(archive->size(), 281u + 16u + 24u * 4u);
}

TEST_F(TarTest, ChildrenInByteOrderAndDepthFirst) {
  const std::string root = dir_.path().string();
  MakeFile(root + "/a", "a");
  MakeFile(root + "/B", "B");
  MakeDir(root + "/d");
  MakeDir(root + "/d/sub");
  MakeFile(root + "/d/sub/deep", "deep");
  MakeFile(root + "/d/y", "y");
  MakeDir(root + "/e");
  // The two UTF-8 bytes of an accented letter. Both are above 0x7f, so they sort after "z" only if
  // bytes are compared as unsigned.
  MakeFile(root + "/\xc3\xa9", "utf8");
  MakeFile(root + "/z", "z");
  // Following this link would list the contents of "d" a second time under "to-dir".
  MakeSymlink("d", root + "/to-dir");
  auto archive = TarTree(root);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  std::vector<std::string> names;
  for (const auto& n : Nodes(*archive)) {
    names.push_back(n.kind + " " + n.name);
  }
  // Upper case before lower case, UTF-8 after ASCII; a directory's whole contents before its
  // next sibling; the link to a directory stays a link.
  EXPECT_EQ(names, (std::vector<std::string>{"dir .", "file B", "file a", "dir d", "dir d/sub",
                                             "file d/sub/deep", "file d/y", "dir e",
                                             "symlink to-dir", "file z", "file \xc3\xa9"}));
}

TEST_F(TarTest, NoTimeWritesTheEpochIntoEveryEntry) {
  const std::string root = dir_.path().string();
  MakeDir(root + "/d");
  MakeFile(root + "/d/f", "x");
  MakeSymlink("d", root + "/l");
  // A time that is non-zero in both seconds and nanoseconds, so a zero in the archive can only
  // come from the option.
  SetMtime(root + "/d/f", 1'600'000'000'000'000'001);
  LocalFSOptions options;
  options.NoTime = true;
  auto archive = TarTree(root, options);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  auto nodes = Nodes(*archive);
  // The root, "d", "d/f" and "l"; the count makes sure the loop does not pass over an incomplete
  // list.
  ASSERT_EQ(nodes.size(), 4u);
  for (const auto& n : nodes) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.mtime_ns, 0);
  }
}

TEST_F(TarTest, CancelledBeforeTheFirstNodeWritesNothing) {
  const std::string root = dir_.path().string();
  MakeFile(root + "/f", "x");
  CancelSource cancel;
  cancel.Cancel();
  LocalFS fs = NewLocalFS(root, {});
  VectorSink sink;
  auto result = Tar(cancel.context(), sink, fs);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(result.error().message(), "interrupted");
  // Even the root's entry must be absent, so the context has to be checked before the first write.
  EXPECT_TRUE(sink.bytes().empty());
}

TEST_F(TarTest, CancelledMidwayEncodesNoFurtherNode) {
  const std::string root = dir_.path().string();
  MakeFile(root + "/a", "first");
  MakeFile(root + "/b", "second");
  MakeFile(root + "/c", "third");
  CancelSource cancel;
  LocalFS fs = NewLocalFS(root, {});
  // The cancellation arrives while "b" is being handed to the archiver.
  HookedReader reader(fs, [&](const File& f) {
    if (f.Name == "b") {
      cancel.Cancel();
    }
  });
  VectorSink sink;
  auto result = Tar(cancel.context(), sink, reader);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Interrupted);
  // What reached the sink before the error still decodes as whole records. It ends after the name
  // of "b": the cancellation takes effect before that node's entry, and no goodbye table closes
  // the directory.
  auto records = Records(sink.bytes());
  EXPECT_EQ(Kinds(records),
            (std::vector<std::string>{"FormatEntry", "FormatFilename", "FormatEntry",
                                      "FormatPayload", "FormatFilename"}));
  EXPECT_EQ(std::get<FormatFilename>(records.back().record).Name, "b");
}

TEST_F(TarTest, FileThatChangesSizeWhileArchivedFailsNamingIt) {
  const std::string root = dir_.path().string();
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // Both directions matter: a shorter file cannot fill the announced payload, and a longer one
  // would be cut off silently. The last case shows that a recorded length of 0 is verified too.
  const Case cases[] = {
      {"shrinks", "0123456789", "0123"},
      {"empties", "0123456789", ""},
      {"grows", "0123456789", "0123456789 and more"},
      {"grows-from-empty", "", "now something"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root + "/" + c.name;
    MakeFile(path, c.before);
    // The file itself is the root, so the reader yields one node and the hook rewrites exactly the
    // file being archived.
    LocalFS fs = NewLocalFS(path, {});
    // The status (and length) was taken and the file opened; now it changes under the archiver.
    HookedReader reader(fs, [&](const File&) { MakeFile(path, c.after); });
    VectorSink sink;
    auto result = Tar(Context(), sink, reader);
    ASSERT_FALSE(result.has_value());
    // The number reported is the length taken before the change, such as 10 for "shrinks" and 0
    // for "grows-from-empty".
    EXPECT_EQ(result.error().message(), path + " changed size while being archived (expected " +
                                            std::to_string(c.before.size()) + " bytes)");
  }
}

TEST_F(TarTest, ReaderErrorsEndTheArchiving) {
  const std::string root = dir_.path().string();
  // The unprivileged run has to pass through this directory; otherwise the error would name it and
  // not the entry under test.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  MakeDir(root + "/tree", 0755);
  MakeFile(root + "/tree/a", "readable", 0644);
  MakeFile(root + "/tree/b", "secret", 0);
  MakeDir(root + "/tree2", 0755);
  MakeDir(root + "/tree2/empty", 0);
  struct Case {
    std::string root, want;
  };
  const Case cases[] = {
      {root + "/tree", "open " + root + "/tree/b: permission denied"},
      // An empty directory that cannot be listed still fails.
      {root + "/tree2", "open " + root + "/tree2/empty: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // Permission bits do not hold back root, so the archiving runs without privileges. The outcome
    // comes back as text and is compared outside.
    std::string got = RunUnprivileged([&]() -> std::string {
      auto archive = TarTree(c.root);
      return archive.has_value() ? "no error" : archive.error().message();
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(TarEmptyReaderTest, AReaderWithoutNodesIsAnError) {
  struct EmptyReader : FilesystemReader {
    // Success with an empty optional means the end of the nodes, here on the very first call.
    Result<std::optional<File>> Next() override { return std::optional<File>(); }
  } empty;
  VectorSink sink;
  auto result = Tar(Context(), sink, empty);
  ASSERT_FALSE(result.has_value());
  // Differs from the lone named pipe above, where a node did arrive and was skipped, and the empty
  // archive counted as success.
  EXPECT_EQ(result.error().message(), "nothing to archive: the reader yielded no node");
  EXPECT_TRUE(sink.bytes().empty());
}

TEST_F(TarTest, SinkFailureEndsTheArchivingAndTheWalker) {
  const std::string root = dir_.path().string();
  for (int i = 0; i < 30; ++i) {
    MakeFile(root + "/f" + std::to_string(i), std::string(100, 'x'));
  }
  // The limits fail at different depths: 0 at the first write, 64 right after the root's entry,
  // and 500 inside the third file, as the root and two files take 64 + 2 * (19 + 64 + 116) = 462
  // bytes.
  for (size_t allowed : {size_t{0}, size_t{64}, size_t{500}}) {
    SCOPED_TRACE(allowed);
    LocalFS fs = NewLocalFS(root, {});
    FailingSink sink(allowed);
    auto result = Tar(Context(), sink, fs);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "sink is full");
    // The walker is blocked handing over the next entry; stopping must end it.
    fs.Stop();
    // A stopped walker must answer with Interrupted, not with another entry or a clean end.
    EXPECT_EQ(fs.Next().error().kind(), ErrorKind::Interrupted);
  }
}

TEST_F(TarTest, ArchivingIntoAPipeStopsWhenTheReadingSideGivesUp) {
  const std::string root = dir_.path().string();
  for (int i = 0; i < 10; ++i) {
    // About a million bytes in all, far more than the 4096 read below, so plenty is left to write
    // when the reader closes.
    MakeFile(root + "/f" + std::to_string(i), std::string(100000, static_cast<char>('a' + i)));
  }
  TaskGroup group;
  auto pipe = Pipe(group.context());
  PipeReader& reader = pipe.first;
  PipeWriter& writer = pipe.second;
  std::atomic<bool> tar_failed{false};
  group.Go([&](const Context& ctx) -> Result<void> {
    LocalFS fs = NewLocalFS(root, {});
    auto result = Tar(ctx, writer, fs);
    // The failure goes into a flag and not into the task's result, so that Wait() can succeed and
    // the flag be checked by itself.
    tar_failed = !result.has_value();
    writer.Close();
    return {};  // fs goes out of scope here: its walker must end for the task to end
  });
  Bytes some(4096);
  // Waits for 4096 bytes, which proves that archiving is under way before the reading side closes.
  ASSERT_TRUE(ReadFull(reader, some).has_value());
  reader.CloseWithError(Error("consumer gave up"));
  // Returns only once the task has ended, so a walker that hung would show here, and the flag is
  // final when it is read.
  ASSERT_TRUE(group.Wait().has_value());
  EXPECT_TRUE(tar_failed);
}

}  // namespace
}  // namespace qel::castore
