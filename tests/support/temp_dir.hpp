#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qel::testing {

// A fresh directory for one test. Removed when the test passed; kept, and its path printed,
// when the test failed so the files can be inspected.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative, as a string.
  std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
};

// A test fixture that gives each test a TempDir named `dir_`.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Writes `contents` to `path`, creating parent directories; fails the test on error.
void WriteFile(const std::filesystem::path& path, const std::string& contents);
// Reads a whole file; fails the test on error.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace qel::testing
