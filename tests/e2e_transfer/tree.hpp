#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

// Directory trees for the end-to-end tests: building sample trees and describing a tree so two
// can be compared.
namespace qel::e2e {

// What a tree holds at one relative path, as far as a fetch restores it.
struct Entry {
  char type = '?';       // 'f' file, 'd' directory, 'l' symbolic link
  unsigned mode = 0;     // permission, setuid, setgid and sticky bits (not for links)
  int64_t mtime_ns = 0;  // modification time of files; 0 for directories and links
  std::string content;   // file contents or link target
  friend bool operator==(const Entry&, const Entry&) = default;
};
std::ostream& operator<<(std::ostream& os, const Entry& e);

// Every entry below `root` (not `root` itself), by path relative to it. Directory times are left
// out: creating the children of a directory changes its time. The `.qel` directory is left out.
std::map<std::string, Entry> DescribeTree(const std::string& root);

// A small tree with what a push must carry: files of several modes and fixed times, an empty file,
// a file of several chunks, a subdirectory with its own mode, an empty directory, a symbolic link
// and a name with a blank. `variant` changes some contents.
void MakeSampleTree(const std::string& root, int variant = 0);

// Writes `size` bytes that Zstandard cannot compress, derived from `seed`.
void WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed);

// Sets the modification (and access) time of a file, not following links.
void SetMtime(const std::string& path, int64_t seconds, int64_t nanoseconds = 0);

}  // namespace qel::e2e
