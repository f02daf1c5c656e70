#pragma once

#include <cstdint>

#include "qel/base/core/bytes.hpp"

namespace qel::castore {

// SipHash-2-4 of `data` under the key (k0, k1), the key's 16 bytes being k0 then k1 in
// little-endian order. Hand-written because the goodbye table fixes the hash to the bit.
uint64_t SipHash24(uint64_t k0, uint64_t k1, ByteSpan data);

// The hash of a file name in a goodbye table: SipHash-2-4 under the format's fixed key.
uint64_t SipHash(ByteSpan name);

}  // namespace qel::castore
