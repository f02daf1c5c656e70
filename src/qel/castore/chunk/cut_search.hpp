#pragma once

// Finding where a chunk ends: the pieces behind Chunker::Next, exposed so that tests can check
// each path on its own. Not for use outside the chunk library and its tests.

#include <cstddef>
#include <cstdint>

#include "qel/castore/chunk/chunker.hpp"

namespace qel::castore::cut_search {

// The length of the chunk that begins at p: one past the first position j, min <= j <= limit - 2,
// where the hash of the window ending at j passes `cut`; limit when there is none; min + 1 when
// limit <= min. Requires min >= ChunkerWindowSize and max(limit, min + 1) readable bytes at p.
size_t Scalar(const uint8_t* p, size_t min, size_t limit, const CutTest& cut);

// Whether this processor runs Vector (AVX-512 F, BW, VL and VBMI, with the zmm registers saved by
// the operating system). Decided once; safe from any thread.
bool VectorSupported();

// The same answer as Scalar, sixteen positions at a time. Requires VectorSupported(). Reads no
// byte that Scalar would not read.
size_t Vector(const uint8_t* p, size_t min, size_t limit, const CutTest& cut);

// Bit i set when hashes[i] passes `cut`, computed the way Vector tests sixteen hashes at once.
// Requires VectorSupported().
uint16_t VectorCutMask(const uint32_t (&hashes)[16], const CutTest& cut);

}  // namespace qel::castore::cut_search
