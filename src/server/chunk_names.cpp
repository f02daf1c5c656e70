#include "server/chunk_names.hpp"

#include <fmt/format.h>

namespace qel::server {
namespace {

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

Result<ChunkPath> ParseChunkPath(std::string_view path) {
  auto invalid = [] {
    return Fail(
        "chunk path must be <domain>.<biz>.<project>/<first 4 digits>/<64 lower-case hex "
        "digits>.cacnk");
  };
  constexpr std::string_view kSuffix = ".cacnk";
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    return invalid();
  }
  auto repo = ParseRepoName(path.substr(0, slash));
  if (!repo) {
    return Fail(std::move(repo).error());
  }
  std::string_view rest = path.substr(slash + 1);
  if (rest.size() != 4 + 1 + 64 + kSuffix.size() || rest[4] != '/' || !rest.ends_with(kSuffix)) {
    return invalid();
  }
  std::string_view dir = rest.substr(0, 4);
  std::string_view hex = rest.substr(5, 64);
  if (!IsLowerHex(dir, 4) || !IsLowerHex(hex, 64)) {
    return invalid();
  }
  if (hex.substr(0, 4) != dir) {
    return Errorf("chunk {} belongs in directory {}, not {}", hex, hex.substr(0, 4), dir);
  }
  ChunkPath out{std::move(*repo), {}, std::string(hex)};
  for (size_t i = 0; i < 32; ++i) {
    out.id.bytes[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  return out;
}

Result<ChunkPath> ParseChunkObjectName(std::string_view name) {
  constexpr std::string_view kPrefix = "chunks/";
  if (!name.starts_with(kPrefix)) {
    return Errorf("{} is not the name of a chunk", name);
  }
  return ParseChunkPath(name.substr(kPrefix.size()));
}

}  // namespace qel::server
