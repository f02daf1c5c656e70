#pragma once

#include <string>
#include <string_view>

#include "server/names.hpp"

#include "qel/base/core/error.hpp"
#include "qel/castore/chunk/chunk_id.hpp"

// Where a chunk lives: the path the chunk service shows clients and the name of its object.
namespace qel::server {

struct ChunkPath {
  RepoName repo;
  castore::ChunkID id;
  std::string hex;
};

// Parses "<repository>/<xxxx>/<64 hex digits>.cacnk", where xxxx repeats the first four digits.
// Fails with a message saying which shape is expected, or "chunk <hex> belongs in directory
// <xxxx>, not <dir>".
Result<ChunkPath> ParseChunkPath(std::string_view path);

// Parses the object name of a chunk, "chunks/" followed by its path.
Result<ChunkPath> ParseChunkObjectName(std::string_view name);

}  // namespace qel::server
