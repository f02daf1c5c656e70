#pragma once

#include <string>
#include <string_view>

#include "qel/base/core/error.hpp"

// Every path helper of the program, "/" as separator. All but AbsolutePath are lexical: they
// never look at the filesystem. All may be called from any thread.
namespace qel {

// The shortest lexical equivalent of the slash-separated `path` (no filesystem access): doubled
// separators, "." elements and ".." elements that follow a real element are removed, ".." at
// the start of a rooted path is dropped, trailing separators go. The empty path is ".".
// One pass without splitting into pieces: archiving cleans every path it walks.
std::string CleanPath(std::string_view path);

// The last element of `path`, trailing separators ignored; "." for the empty path and "/" for a
// path made of separators only.
std::string BaseName(std::string_view path);

// All but the last element of `path`, cleaned ("/a/b" -> "/a", "/a" -> "/", "a/b" -> "a"); "."
// when there is no separator.
std::string DirName(std::string_view path);

// `a` and `b` joined by one separator and cleaned; an empty element is left out, and two empty
// elements give "". A leading "/" of `b` does not make the result absolute.
std::string JoinPath(std::string_view a, std::string_view b);

// `path` made absolute against the working directory and cleaned lexically. The working
// directory is the shell's $PWD when that names the same directory, so paths through symbolic
// links keep their spelling.
// Error: "getwd: <reason>" when a relative path is given and the working directory is unknown.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace qel
