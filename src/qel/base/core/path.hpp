#pragma once

#include <string>
#include <string_view>

namespace qel {

// The shortest lexical equivalent of the slash-separated `path` (no filesystem access): doubled
// separators, "." elements and ".." elements that follow a real element are removed, ".." at
// the start of a rooted path is dropped, trailing separators go. The empty path is ".".
// One pass without splitting into pieces: archiving cleans every path it walks.
std::string CleanPath(std::string_view path);

}  // namespace qel
