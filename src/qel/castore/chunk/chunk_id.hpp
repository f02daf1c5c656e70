#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"

namespace qel::castore {

// The identity of a chunk: the SHA-512/256 digest of its plain bytes.
struct ChunkID {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits, first byte first.
  std::string String() const { return HexString(bytes.data(), bytes.size()); }
  friend bool operator==(const ChunkID&, const ChunkID&) = default;
};

// Copies exactly 32 bytes; any other length fails with "chunk id string not of right size".
inline Result<ChunkID> ChunkIDFromSlice(ByteSpan b) {
  if (b.size() != 32) {
    return Fail("chunk id string not of right size");
  }
  ChunkID id;
  std::memcpy(id.bytes.data(), b.data(), 32);
  return id;
}

// For unordered containers: the digest is uniform, so its first word is a good hash.
struct ChunkIDHash {
  size_t operator()(const ChunkID& id) const {
    size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

}  // namespace qel::castore
