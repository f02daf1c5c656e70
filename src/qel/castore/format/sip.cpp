/*
 * Computes a keyed 64-bit hash by mixing the input, eight bytes at a time, into four words of
 * state. SipHash24 does the work; SipHash supplies the fixed key.
 */
#include "qel/castore/format/sip.hpp"

#include <bit>

#include "qel/base/core/endian.hpp"
#include "qel/castore/format/const.hpp"

namespace qel::castore {

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void Compress(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t SipHash24(uint64_t k0, uint64_t k1, ByteSpan data) {
  SipState s{k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261,
             k1 ^ 0x7465646279746573};
  // Rounds down to a multiple of 8. For 13 bytes, full is 8: one block is compressed here, and the
  // other 5 bytes fill the low end of the last block. At most 7 bytes can remain, so they never
  // reach the length byte.
  size_t full = data.size() & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) {
    s.Compress(GetU64LE(data.data() + i));
  }
  // The last block holds the remaining bytes and the input length modulo 256 in its top byte.
  uint64_t last = static_cast<uint64_t>(data.size()) << 56;
  for (size_t i = full; i < data.size(); ++i) {
    last |= static_cast<uint64_t>(data[i]) << (8 * (i - full));
  }
  s.Compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) {
    s.Round();
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t SipHash(ByteSpan name) {
  return SipHash24(CaFormatGoodbyeHashKey0, CaFormatGoodbyeHashKey1, name);
}

}  // namespace qel::castore
