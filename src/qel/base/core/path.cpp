/*
 * Handles paths as text: cleaning, splitting, joining and making them absolute. CleanPath does the
 * main work, and DirName, JoinPath and AbsolutePath rely on it. It does not consult the file
 * system, so ".." removes the element before it even where that is a symbolic link. Only
 * AbsolutePath, through WorkingDir, depends on the state of the process.
 */
#include "qel/base/core/path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qel {
namespace {

Result<std::string> WorkingDir() {
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat dot {};
    struct stat env {};
    // PWD may be stale, so it is used only if it names the same device and inode as "."; unlike
    // getcwd, it can keep symbolic links in the path.
    if (::stat(".", &dot) == 0 && ::stat(pwd, &env) == 0 && dot.st_dev == env.st_dev &&
        dot.st_ino == env.st_ino) {
      return std::string(pwd);
    }
  }
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return Errorf("getwd: {}", ErrnoText(errno));
    }
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Output length below which a ".." may not remove anything: the root, or a run of leading
  // ".." elements of a relative path.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Cuts the last element and its slash, so "a/b" becomes "a". With nothing to cut, a rooted
      // path drops the ".." and a relative one keeps it: "/.." gives "/", while "../../x" stays as
      // it is.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && path[r] != '/') {
        out.push_back(path[r]);
        ++r;
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return "/";
  }
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash is kept so that "/a" gives "/"; otherwise CleanPath drops it, and "a/b" gives "a".
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty()) {
    return CleanPath(b);
  }
  if (b.empty()) {
    return CleanPath(a);
  }
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  // A leading slash in b does not restart the path: "a" and "/b" give "a/b".
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return CleanPath(path);
  }
  QEL_TRY_ASSIGN(std::string cwd, WorkingDir());
  // An empty path yields the working directory itself, as CleanPath drops the trailing slash.
  return CleanPath(cwd + "/" + std::string(path));
}

}  // namespace qel
