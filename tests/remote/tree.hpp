#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "test_data.hpp"

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/context.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/tar.hpp"

#include "support/temp_dir.hpp"

namespace qel::testing {

// Fills `root` with a small tree: nested directories, files of several sizes (one of
// `big_file_size` bytes), an empty file and a symbolic link.
inline void MakeTree(const std::filesystem::path& root, size_t big_file_size) {
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  WriteFile(root / "a.txt", "alpha\n");
  WriteFile(root / "big.bin", text(PseudoRandomBytes(big_file_size, 99)));
  WriteFile(root / "dir/empty", "");
  WriteFile(root / "dir/sub/deep.bin", text(PseudoRandomBytes(3000, 7)));
  WriteFile(root / "dir/sub/z.txt", "last\n");
  std::filesystem::create_directories(root / "emptydir");
  std::filesystem::create_symlink("dir/sub/z.txt", root / "link");
  std::filesystem::permissions(root / "a.txt", std::filesystem::perms(0640));
}

// Everything about a tree that extraction must reproduce: per relative path its type,
// permission bits, contents or link target, and a regular file's modification time.
inline std::map<std::string, std::string> Describe(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string d = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      d += " file " + ReadFile(e.path()) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
    } else if (S_ISLNK(st.st_mode)) {
      d += " link " + std::filesystem::read_symlink(e.path()).string();
    }
    // Lexically: std::filesystem::relative would resolve a link and file it under its target.
    out[e.path().lexically_relative(root).string()] = d;
  }
  return out;
}

// The archive of the tree at root.
inline Bytes ArchiveOf(const std::filesystem::path& root) {
  castore::LocalFS fs(root.string(), castore::LocalFSOptions{});
  VectorSink sink;
  auto res = castore::Tar(Context(), sink, fs);
  EXPECT_TRUE(res.has_value()) << res.error().message();
  return sink.Take();
}

}  // namespace qel::testing
