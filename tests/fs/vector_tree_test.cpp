/*
 * Pins the archive format to a known file, tree.catar, in both directions. One test builds the
 * matching tree on disk and expects TarTree to give exactly the bytes of that file. The other
 * extracts the file, restores by hand what extraction leaves different, and expects archiving to
 * give the same bytes again. Owners, modes, attributes, times and contents all count, so a change
 * to BuildVectorTree needs a matching change to the stored file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "fs_testing.hpp"

#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/untar.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using namespace testing;
using qel::testing::TempDirTest;

constexpr int64_t kTime = 1'700'000'000'123'456'789;

// A file that cannot be opened is reported but does not stop the caller, which goes on with empty
// bytes. The stream buffer iterators read raw bytes, whitespace included.
Bytes ReadBinary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Chown(const std::string& path, uid_t uid, gid_t gid) {
  // lchown changes a link itself and not its target. A failed ASSERT returns only from this
  // helper, so the caller carries on unless it checks for fatal failures.
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// The known-answer tree: every kind of node, attributes, a setuid file owned by root, a device,
// times before 1970 and at the epoch, names that sort differently by byte and by letter.
void BuildVectorTree(const std::string& root) {
  MakeDir(root, 0755);
  MakeFile(root + "/B", "upper", 0644);
  MakeFile(root + "/a", "hello", 0644);
  MakeDir(root + "/bin", 0755);
  MakeFile(root + "/bin/tool", "#!/bin/sh\necho tool\n", 0755);
  // Files of 0 to 9 bytes: "c0" is empty and "c9" holds nine letters.
  for (int i = 0; i < 10; ++i) {
    MakeFile(root + "/c" + std::to_string(i), std::string(static_cast<size_t>(i), 'c'), 0644);
  }
  ASSERT_EQ(::mknod((root + "/dev").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  MakeDir(root + "/empty", 0700);
  MakeFile(root + "/epoch", "at the epoch", 0644);
  MakeFifo(root + "/fifo", 0644);
  MakeSymlink("a", root + "/link");
  MakeFile(root + "/old", "before 1970", 0600);
  std::string big(600000, '\0');
  // Seed and shifts are part of the known answer: other values would give other contents for
  // "z_big" and no longer match the stored archive.
  uint32_t x = 88172645u;
  for (auto& c : big) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  MakeFile(root + "/z_big", big, 0644);

  for (const char* p : {"", "/B", "/a", "/bin", "/c0", "/c1", "/c2", "/c3", "/c4", "/c5", "/c6",
                        "/c7", "/c8", "/c9", "/empty", "/epoch", "/link", "/old", "/z_big"}) {
    Chown(root + p, 1000, 1000);
  }
  for (const char* p : {"/bin/tool", "/dev", "/fifo"}) {
    Chown(root + p, 0, 0);
  }
  // After the owner change, which clears them.
  ASSERT_EQ(::chmod((root + "/bin/tool").c_str(), 04755), 0);
  // mknod applied the umask, which under 022 makes 0666 into 0644; chmod does not.
  ASSERT_EQ(::chmod((root + "/dev").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((root + "/empty").c_str(), 01700), 0);

  SetXattr(root, "user.b", "2");
  SetXattr(root, "user.a", "1");
  SetXattr(root + "/bin/tool", "user.note", "x");

  for (const char* p : {"/B", "/a", "/bin/tool", "/dev", "/link", "/z_big"}) {
    SetMtime(root + p, kTime);
  }
  for (int i = 0; i < 10; ++i) {
    // One nanosecond apart, so lost precision shows: "c3" gets a time ending in 792, "c0" one
    // ending in 789.
    SetMtime(root + "/c" + std::to_string(i), kTime + i);
  }
  SetMtime(root + "/epoch", 0);
  SetMtime(root + "/fifo", 0);
  SetMtime(root + "/old", -1'000'000'000'123);
  // Directories last: creating their contents changed their times.
  for (const char* p : {"/bin", "/empty", ""}) {
    SetMtime(root + p, kTime);
  }
}

class VectorTreeTest : public TempDirTest {
 protected:
  // A skip in SetUp keeps the test body from running at all, so the tests can rely on root rights
  // and on attributes without asking again.
  void SetUp() override {
    if (!IsRoot()) {
      GTEST_SKIP() << "the tree needs files owned by root and by uid 1000 and a device node";
    }
    if (!UserXattrsSupported(dir_.path().string())) {
      GTEST_SKIP() << "the filesystem of " << dir_.path() << " does not take user.* attributes";
    }
  }
};

TEST_F(VectorTreeTest, TarReproducesTheKnownArchiveByteForByte) {
  const std::string root = dir_ / "tree";
  // Assertions inside the helpers only leave the helpers; this stops the test when the tree was
  // not built completely.
  ASSERT_NO_FATAL_FAILURE(BuildVectorTree(root));
  ::testing::internal::CaptureStderr();
  auto archive = TarTree(root);
  // Fetched before the next assertion, so that the capture has ended even when archiving failed.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(err, "skipping 'fifo' : unsupported node type\n");

  const Bytes want = ReadBinary(QEL_TEST_DATA_DIR "/tree.catar");
  // Catches a missing or exchanged data file before its contents are blamed on the archiver.
  ASSERT_EQ(want.size(), 602865u);
  EXPECT_EQ(archive->size(), want.size());
  size_t first_difference = 0;
  while (first_difference < want.size() && first_difference < archive->size() &&
         (*archive)[first_difference] == want[first_difference]) {
    ++first_difference;
  }
  // Equal only if no byte differs and the lengths agree. If one archive were a prefix of the
  // other, say 602860 of 602865 bytes, the loop would stop at 602860 and the comparison with the
  // larger size would fail.
  EXPECT_EQ(first_difference, std::max(want.size(), archive->size()))
      << "archives differ from byte " << first_difference;
}

TEST_F(VectorTreeTest, KnownArchiveExtractsAndArchivesAgainToTheSameBytes) {
  const Bytes known = ReadBinary(QEL_TEST_DATA_DIR "/tree.catar");
  const std::string out = dir_ / "out";
  LocalFS fs = NewLocalFS(out, {});
  SpanSource src(known);
  auto extracted = UnTar(Context(), src, fs);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message();

  // Extraction cannot bring back what the archive does not hold (the named pipe), what the
  // epoch rule leaves alone, link times, or the directory times that creating the children
  // changed; put those back, then archive the result again.
  MakeFifo(out + "/fifo", 0644);
  Chown(out + "/fifo", 0, 0);
  SetMtime(out + "/fifo", 0);
  // The entry with time 0 was extracted with its creation mode and the owner running the test.
  // Mode, owner and time are therefore set here.
  ASSERT_EQ(::chmod((out + "/epoch").c_str(), 0644), 0);
  Chown(out + "/epoch", 1000, 1000);
  SetMtime(out + "/epoch", 0);
  // Link times are not restored either.
  for (const char* p : {"/link", "/bin", "/empty", ""}) {
    // Must come after the pipe was made, because adding it changed the time of the root directory.
    SetMtime(out + p, kTime);
  }
  ::testing::internal::CaptureStderr();
  auto again = TarTree(out);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(*again == known);
}

}  // namespace
}  // namespace qel::castore
