#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/core/error.hpp"

// What the reading and writing halves of LocalFS share, and the tree checks walk with; not for
// use outside this library.
namespace qel::castore::localfs_internal {

// "<op> <path>: <reason>", the shape of every system call failure LocalFS reports.
inline std::unexpected<Error> ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

// The names in the open directory `fd` except "." and "..", in the order the system gives them;
// `fd` stays open and `path` names it in errors. The writer lists directories it holds open
// with it.
Result<std::vector<std::string>> ListDir(int fd, const std::string& path);

// The names in directory `path` except "." and "..", in ascending byte-wise order; a link at
// `path` is not followed. The walk lists directories with it.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

}  // namespace qel::castore::localfs_internal
