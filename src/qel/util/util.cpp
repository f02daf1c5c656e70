/*
 * Holds small text rules and a lookup of a directory's git commit. Repository names are cut at
 * dots by SplitDots, then either checked or padded to three parts. DecodeRune is the strict UTF-8
 * step on which TrimSpace is built, and TryGetSystem tests a name against a fixed list after
 * filling in the build's own. TryGetGitHash climbs from a path towards the root through libgit2
 * and turns each failure into a log line and kUnknownGitHash.
 */
#include "qel/util/util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <git2.h>

#include "qel/base/core/path.hpp"
#include "qel/log/logger.hpp"

namespace qel::util {
namespace {

// Gives at least one part, even for an empty name, and keeps empty ones: "a..b" yields "a", "" and
// "b". The parts are views into `name` and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(name.substr(start));
      return parts;
    }
    parts.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Takes a decoded code point, not a byte: 0x85 and 0xA0 here are characters that take two bytes in
// UTF-8.
bool IsSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

constexpr std::array<std::string_view, 5> kSystems = {
    "linux.amd64", "linux.arm64", "darwin.amd64", "darwin.arm64", "windows.amd64",
};

// The names the metadata service uses for operating systems and processors. A build for another
// combination gets a name outside kSystems and is refused by TryGetSystem.
constexpr std::string_view kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

// The working directory, preferring $PWD when it names the same directory: a user who entered a
// directory through a symbolic link sees paths spelled the way the shell shows them.
void InitGit() {
  // libgit2 must be initialised before any other call to it. The once_flag lets concurrent first
  // callers wait until both the initialisation and the option are done.
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Only HEAD is read and nothing from the repository is executed, so a checkout owned by
    // another user (a CI workspace, a shared build directory) must still give its commit rather
    // than silently fall through to an enclosing repository.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  });
}

// Read this directly after the failing call, since a later libgit2 call on the same thread can
// replace the message.
std::string GitErrorText() {
  const git_error* err = git_error_last();
  if (err == nullptr || err->message == nullptr) {
    return "unknown error";
  }
  return err->message;
}

struct RepoFree {
  void operator()(git_repository* r) const { git_repository_free(r); }
};
struct RefFree {
  void operator()(git_reference* r) const { git_reference_free(r); }
};
struct ObjectFree {
  void operator()(git_object* o) const { git_object_free(o); }
};

// HEAD is resolved to its reference and then peeled to a commit. A repository with no commit yet
// fails at the first step, as its branch does not exist. The unique_ptrs release both handles on
// every return, before the caller frees `repo`.
Result<std::string> HeadCommit(git_repository* repo) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) {
    return Fail(GitErrorText());
  }
  std::unique_ptr<git_reference, RefFree> head(head_raw);
  git_object* commit_raw = nullptr;
  if (git_reference_peel(&commit_raw, head.get(), GIT_OBJECT_COMMIT) != 0) {
    return Fail(GitErrorText());
  }
  std::unique_ptr<git_object, ObjectFree> commit(commit_raw);
  // The extra byte is for the terminating NUL; with a smaller buffer git_oid_tostr would cut the
  // hash short.
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, git_object_id(commit.get()));
  return std::string(hex);
}

}  // namespace

// The first byte fixes the length and gives the top bits, and each continuation byte adds six
// more. For E2 82 AC the code goes 0x2, 0x82, 0x20AC, with length 3.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  auto byte = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t len = 0;
  uint32_t code = 0;
  uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    code = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    code = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    code = b0 & 0x07u;
    min = 0x10000;
  } else {
    return {};
  }
  // This check must precede the loop, which would otherwise read past the end of a truncated
  // sequence.
  if (s.size() < len) {
    return {};
  }
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return {};
    }
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  // The lead byte alone does not rule out every bad form: E0 80 80 decodes to 0, below the minimum
  // 0x800, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {};
  }
  return {code, len};
}

// An empty part has no character to reject, so "a..b" passes, while "a.b" and "a.b.c.d" fail on
// the count.
bool VerifyDomainBusinessProject(std::string_view name) {
  auto parts = SplitDots(name);
  if (parts.size() != 3) {
    return false;
  }
  for (auto part : parts) {
    for (char c : part) {
      if (!IsNameChar(c)) {
        return false;
      }
    }
  }
  return true;
}

DomainBusinessProject TryGetDomainBusinessProject(std::string_view name) {
  auto parts = SplitDots(name);
  // Pads with empty views or drops the surplus, which makes the three index accesses below valid:
  // "a.b" gives "a", "b" and "".
  parts.resize(3);
  return {std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

std::string_view TrimSpace(std::string_view s) {
  // Walk forward once: the end is the end of the last rune that is not white space.
  size_t begin = s.size();
  // With `begin` at the size and `end` at 0, text that is all white space leaves begin >= end. For
  // " a b " they finish at 1 and 4, giving "a b".
  size_t end = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    Rune r = DecodeRune(s.substr(pos));
    // A bad byte counts as one position, because a step of 0 would loop forever.
    const size_t len = r.len == 0 ? 1 : r.len;
    if (r.len == 0 || !IsSpace(r.code)) {
      begin = std::min(begin, pos);
      end = pos + len;
    }
    pos += len;
  }
  if (begin >= end) {
    return {};
  }
  return s.substr(begin, end - begin);
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) {
    return {};
  }
  // The last position exists because the search above already found a character that is not a
  // blank.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string CurrentSystem() { return std::string(kOS) + "." + std::string(kArch); }

Result<std::string> TryGetSystem(std::string_view system) {
  std::string resolved(system);
  // Substitution comes before the check, so "current" also fails on a build whose own name is not
  // in kSystems.
  if (resolved.empty() || resolved == "current") {
    resolved = CurrentSystem();
  }
  for (auto valid : kSystems) {
    if (resolved == valid) {
      return resolved;
    }
  }
  return Errorf("unsupported system {}", resolved);
}

std::string TryGetGitHash(std::string_view path) {
  auto abs = AbsolutePath(path);
  if (!abs) {
    log::Verbose("get absolute path {} fail: {}", path, abs.error().message());
    return std::string(kUnknownGitHash);
  }
  InitGit();
  std::string dir = *abs;
  std::unique_ptr<git_repository, RepoFree> repo;
  // The climb ends at the first repository that opens, at a failed stat or at the root. If the
  // repository found has no readable HEAD commit, the result is unknown and no enclosing one is
  // tried.
  while (dir != "/") {
    log::Verbose("try open {} as git repository", dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      // Saved at once, since the formatting and logging that follow may change errno.
      int err = errno;
      log::Verbose("try access {} fail, stop recurse",
                   fmt::format("stat {}: {}", dir, ErrnoText(err)));
      return std::string(kUnknownGitHash);
    }
    git_repository* raw = nullptr;
    // NO_SEARCH keeps libgit2 from climbing by itself, so each directory is tried and logged by
    // this loop.
    if (git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
      repo.reset(raw);
      break;
    }
    log::Verbose("try open {} as git repository fail: {}, try its parent", dir, GitErrorText());
    dir = DirName(dir);
  }
  if (!repo) {
    log::Verbose("not found any git repository on path and its parents");
    return std::string(kUnknownGitHash);
  }
  auto hash = HeadCommit(repo.get());
  if (!hash) {
    log::Verbose("try pick {} git-head fail: {}", dir, hash.error().message());
    return std::string(kUnknownGitHash);
  }
  return *std::move(hash);
}

}  // namespace qel::util
