/*
 * Builds the directory trees that the tests push and turns a tree into a map that can be compared
 * with another. MakeSampleTree writes contents first and sets modes and times afterwards;
 * DescribeTree reads them back into one Entry per relative path. Problems are reported through
 * gtest, and a failed ASSERT in a helper ends only that helper, not the test that called it.
 */
#include "tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;

// Advances the caller's state, so successive calls give successive numbers and the same seed
// repeats the same sequence.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void Chmod(const std::string& path, unsigned mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Text that compresses well but repeats nowhere over a whole chunk, so a file of it spans
// several distinct chunks.
std::string Lines(int count, int variant) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "line " + std::to_string(i) + " of variant " + std::to_string(variant) + "\n";
  }
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  // The octal setting would stick to the stream, so it is undone before the time is printed.
  os << e.type << " mode " << std::oct << e.mode << std::dec << " mtime " << e.mtime_ns << " ";
  if (e.content.size() > 64) {
    // Keeps failure messages short; two long entries that differ only in content therefore print
    // alike when their sizes match.
    os << e.content.size() << " bytes";
  } else {
    os << '"' << e.content << '"';
  }
  return os;
}

std::map<std::string, Entry> DescribeTree(const std::string& root) {
  std::map<std::string, Entry> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Lexically: fs::relative would resolve a symbolic link and describe it under its target's
    // name.
    const std::string rel = it->path().lexically_relative(root).string();
    // Matches only at the top of the tree; a `.qel` deeper down is described like any other
    // directory.
    if (rel == ".qel") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << it->path();
      continue;
    }
    // Other kinds, such as a named pipe, keep the type '?' but still appear in the map.
    Entry e;
    if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.mode = st.st_mode & 07777;
      e.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      e.content = qel::testing::ReadFile(it->path());
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
      e.mode = st.st_mode & 07777;
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.content = fs::read_symlink(it->path()).string();
    }
    out[rel] = e;
  }
  // An error ends the walk early, so it must be reported or a partial map could pass as the whole
  // tree.
  EXPECT_FALSE(ec) << root << ": " << ec.message();
  return out;
}

void SetMtime(const std::string& path, int64_t seconds, int64_t nanoseconds) {
  timespec times[2] = {{.tv_sec = seconds, .tv_nsec = nanoseconds},
                       {.tv_sec = seconds, .tv_nsec = nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void MakeSampleTree(const std::string& root, int variant) {
  using qel::testing::WriteFile;
  fs::create_directories(root);
  const std::string v = std::to_string(variant);
  WriteFile(root + "/README", "sample tree, variant " + v + "\n");
  WriteFile(root + "/bin/tool", "#!/bin/sh\necho tool " + v + "\n");
  WriteFile(root + "/empty", "");
  WriteFile(root + "/secret.key", "not for everyone\n");
  // 40000 lines of 19 characters plus a number of 1 to 5 digits make 948890 bytes for a one-digit
  // variant, at least four chunks of at most 262144 bytes.
  WriteFile(root + "/data/large.txt", Lines(40000, variant));
  WriteFile(root + "/data/name with blank.txt", "blank\n");
  fs::create_directories(root + "/data/empty-dir");
  fs::create_symlink("../README", root + "/data/readme-link");
  Chmod(root + "/bin/tool", 0755);
  Chmod(root + "/secret.key", 0600);
  Chmod(root + "/data", 0750);
  // Set after writing, which would change them. They do not depend on the variant, so README
  // differs between variants 1 and 2 in content alone, not in size or time.
  SetMtime(root + "/README", 1600000000, 123456789);
  SetMtime(root + "/bin/tool", 1500000000);
  SetMtime(root + "/secret.key", 1400000000, 5);
  SetMtime(root + "/data/large.txt", 1650000000, 1);
}

void WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  std::vector<uint64_t> buf(1 << 16);
  uint64_t state = seed;
  uint64_t left = size;
  while (left > 0) {
    for (uint64_t& w : buf) {
      w = SplitMix(state);
    }
    // The buffer holds 524288 bytes; the last round writes only what is left of `size`.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size() * sizeof(uint64_t)));
    ASSERT_EQ(::write(fd, buf.data(), n), static_cast<ssize_t>(n));
    left -= n;
  }
  ::close(fd);
}

}  // namespace qel::e2e
