#pragma once

// Hashing several inputs at once: the pieces behind SHA512256::SumMany, exposed so that tests
// can check each path on its own. Not for use outside the chunk library and its tests.

#include <cstddef>
#include <span>

#include "qel/base/core/bytes.hpp"
#include "qel/castore/chunk/chunk_id.hpp"

namespace qel::castore::digest_many {

// Whether hashing `inputs` side by side beats hashing them one by one. A lane on its own runs at
// about four fifths of OpenSSL's single-stream speed, and the batch lasts at least as long as
// its longest input, so one by one wins when a single input holds most of the bytes: always for
// one input, never for two of equal length.
bool VectorPays(std::span<const ByteSpan> inputs);

// Whether this processor runs SumManyVector (AVX-512 F, BW and VL, with the zmm registers saved
// by the operating system). Decided once; safe from any thread.
bool VectorSupported();

// out[i] = SHA-512/256 of inputs[i], eight inputs side by side in the lanes of the vector
// registers. Requires out.size() == inputs.size() and VectorSupported(); inputs may overlap or
// alias each other and need no particular alignment. Allocates only when there are more than a
// few dozen inputs (for their order), never per block. Safe from any number of threads at once.
void SumManyVector(std::span<const ByteSpan> inputs, std::span<ChunkID> out);

}  // namespace qel::castore::digest_many
