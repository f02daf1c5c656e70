#include "qel/castore/chunk/digest_many.hpp"

// The AVX-512 intrinsics of g++ 12 pass a deliberately undefined register as the merge source of
// unmasked operations, which its own -Wmaybe-uninitialized then reports after inlining; the
// warning is attributed to the header, so it is silenced where the header is first read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

// SHA-512 is written by hand here because no library we link hashes several independent
// messages at once. Each 512-bit register holds the same 64-bit word of eight messages, one per
// lane, so one instruction advances eight hashes. The vector functions carry their own target
// attribute: the rest of the program is built for the generic processor and must keep running
// where AVX-512 is missing.
#define QEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

namespace qel::castore::digest_many {
namespace {

constexpr size_t kLanes = 8;
constexpr size_t kBlock = 128;

// The SHA-512 round constants and the SHA-512/256 initial hash value (FIPS 180-4); they define
// the digest and must not change. The zero after the 80 constants only pads the look-ahead of
// the last round.
alignas(64) constexpr uint64_t kRound[81] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL,
    0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL,
    0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL,
    0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
    0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL, 0x2de92c6f592b0275ULL,
    0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL,
    0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL,
    0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL,
    0x92722c851482353bULL, 0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL,
    0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL,
    0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL,
    0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL,
    0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL,
    0xc67178f2e372532bULL, 0xca273eceea26619cULL, 0xd186b8c721c0c207ULL,
    0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL,
    0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
    0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL, 0,
};
constexpr uint64_t kInitial[8] = {
    0x22312194fc2bf72cULL, 0x9f555fa3c84c64c2ULL, 0x2393b86b6f53b151ULL, 0x963877195940eabdULL,
    0x96283ee2a88effe3ULL, 0xbe5e1e2553863992ULL, 0x2b0199fc2c85b8aaULL, 0x0eb72ddc81c52ca2ULL,
};

// The chaining value of each lane's current message, word-major: words[w][lane].
struct alignas(64) LaneState {
  uint64_t words[8][kLanes];
};

// vpternlogq truth tables, indexed by (first << 2 | second << 1 | third).
constexpr int kXor3 = 0x96;
// second ? third : first. The choice function with its last input first: that input is the one
// whose register the instruction may overwrite, and it is the one not needed afterwards.
constexpr int kChooseLastFirst = 0xb8;
constexpr int kMajority = 0xe8;  // at least two of the three

// The operations the rounds need, on eight lanes (zmm) or four (ymm). Four lanes run on more
// execution ports than eight, so once half the lanes are idle the narrow form finishes sooner.
struct Wide {
  using Reg = __m512i;
  QEL_AVX512 static Reg Add(Reg a, Reg b) { return _mm512_add_epi64(a, b); }
  template <int kImm>
  QEL_AVX512 static Reg Tern(Reg a, Reg b, Reg c) {
    return _mm512_ternarylogic_epi64(a, b, c, kImm);
  }
  template <int kBits>
  QEL_AVX512 static Reg Ror(Reg x) {
    return _mm512_ror_epi64(x, kBits);
  }
  template <int kBits>
  QEL_AVX512 static Reg Shr(Reg x) {
    return _mm512_srli_epi64(x, kBits);
  }
  QEL_AVX512 static Reg Broadcast(uint64_t v) {
    return _mm512_set1_epi64(static_cast<long long>(v));
  }
};

struct Narrow {
  using Reg = __m256i;
  QEL_AVX512 static Reg Add(Reg a, Reg b) { return _mm256_add_epi64(a, b); }
  template <int kImm>
  QEL_AVX512 static Reg Tern(Reg a, Reg b, Reg c) {
    return _mm256_ternarylogic_epi64(a, b, c, kImm);
  }
  template <int kBits>
  QEL_AVX512 static Reg Ror(Reg x) {
    return _mm256_ror_epi64(x, kBits);
  }
  template <int kBits>
  QEL_AVX512 static Reg Shr(Reg x) {
    return _mm256_srli_epi64(x, kBits);
  }
  QEL_AVX512 static Reg Broadcast(uint64_t v) {
    return _mm256_set1_epi64x(static_cast<long long>(v));
  }
};

template <class V>
QEL_AVX512 inline typename V::Reg BigSigma0(typename V::Reg x) {
  return V::template Tern<kXor3>(V::template Ror<28>(x), V::template Ror<34>(x),
                                 V::template Ror<39>(x));
}
template <class V>
QEL_AVX512 inline typename V::Reg BigSigma1(typename V::Reg x) {
  return V::template Tern<kXor3>(V::template Ror<14>(x), V::template Ror<18>(x),
                                 V::template Ror<41>(x));
}
template <class V>
QEL_AVX512 inline typename V::Reg SmallSigma0(typename V::Reg x) {
  return V::template Tern<kXor3>(V::template Ror<1>(x), V::template Ror<8>(x),
                                 V::template Shr<7>(x));
}
template <class V>
QEL_AVX512 inline typename V::Reg SmallSigma1(typename V::Reg x) {
  return V::template Tern<kXor3>(V::template Ror<19>(x), V::template Ror<61>(x),
                                 V::template Shr<6>(x));
}

// The 80 rounds of the compression function on the working variables s (a..h), given the
// block's 16 words in w (overwritten by the message schedule). The caller adds s to the chaining
// value.
template <class V>
QEL_AVX512 inline void Rounds(typename V::Reg (&s)[8], typename V::Reg (&w)[16]) {
  using Reg = typename V::Reg;
  Reg a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  // h + K[t] + W[t] of the coming round, computed one round early from what is then g: after
  // that g's only remaining use is the choice function, which may then overwrite it in place
  // instead of copying it first.
  Reg hkw = V::Add(h, V::Add(V::Broadcast(kRound[0]), w[0]));
  auto round = [&](Reg next_kw) QEL_AVX512 {
    const Reg s1 = BigSigma1<V>(e);
    const Reg next_hkw = V::Add(g, next_kw);
    const Reg ch = V::template Tern<kChooseLastFirst>(g, e, f);
    const Reg t1 = V::Add(V::Add(hkw, s1), ch);
    const Reg t2 = V::Add(BigSigma0<V>(a), V::template Tern<kMajority>(a, b, c));
    h = g;
    g = f;
    f = e;
    e = V::Add(d, t1);
    d = c;
    c = b;
    b = a;
    a = V::Add(t1, t2);
    hkw = next_hkw;
  };
  // The schedule keeps the last 16 words in a ring: w[t % 16] becomes word t once words
  // t-16..t-1 are known.
  auto schedule = [&](size_t i) QEL_AVX512 {
    w[i] = V::Add(V::Add(w[i], SmallSigma1<V>(w[(i + 14) % 16])),
                  V::Add(w[(i + 9) % 16], SmallSigma0<V>(w[(i + 1) % 16])));
  };
#pragma GCC unroll 16
  for (size_t t = 0; t < 16; ++t) {
    if (t == 15) {
      schedule(0);
    }
    round(V::Add(V::Broadcast(kRound[t + 1]), w[(t + 1) % 16]));
  }
  for (size_t base = 16; base < 80; base += 16) {
#pragma GCC unroll 16
    for (size_t j = 0; j < 16; ++j) {
      // In the last round this computes a word 80 that nobody reads; cheaper than a branch.
      schedule((j + 1) % 16);
      round(V::Add(V::Broadcast(kRound[base + j + 1]), w[(j + 1) % 16]));
    }
  }
  s[0] = a;
  s[1] = b;
  s[2] = c;
  s[3] = d;
  s[4] = e;
  s[5] = f;
  s[6] = g;
  s[7] = h;
}

// Reads one 128-byte block of each of eight lanes and returns word j of every lane in w[j],
// converted from big-endian. Two 8x8 transposes of 64-bit words: per lane two plain loads, then
// three rounds of shuffles, cheaper than 16 gathers on processors where gathers are slow.
QEL_AVX512 inline void LoadBlocks(const uint8_t* const ptrs[kLanes], __m512i w[16]) {
  const __m512i swap = _mm512_set_epi64(
      0x08090a0b0c0d0e0fLL, 0x0001020304050607LL, 0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
      0x08090a0b0c0d0e0fLL, 0x0001020304050607LL, 0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
  // Pairs of 128-bit lanes from two sources: even words of the pair, then odd words.
  const __m512i pick_even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i pick_odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  for (size_t half = 0; half < 2; ++half) {
    __m512i r[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      r[l] = _mm512_loadu_si512(ptrs[l] + 64 * half);
    }
    // t[2k] holds words 0,2,4,6 and t[2k+1] words 1,3,5,7 of rows 2k and 2k+1, interleaved.
    __m512i t[kLanes];
    for (size_t k = 0; k < kLanes / 2; ++k) {
      t[2 * k] = _mm512_unpacklo_epi64(r[2 * k], r[2 * k + 1]);
      t[2 * k + 1] = _mm512_unpackhi_epi64(r[2 * k], r[2 * k + 1]);
    }
    // u[0..3]: rows 0-3 of words (0,4), (2,6), (1,5), (3,7); u[4..7] the same for rows 4-7.
    __m512i u[kLanes];
    for (size_t g = 0; g < 2; ++g) {
      u[4 * g + 0] = _mm512_permutex2var_epi64(t[4 * g + 0], pick_even, t[4 * g + 2]);
      u[4 * g + 1] = _mm512_permutex2var_epi64(t[4 * g + 0], pick_odd, t[4 * g + 2]);
      u[4 * g + 2] = _mm512_permutex2var_epi64(t[4 * g + 1], pick_even, t[4 * g + 3]);
      u[4 * g + 3] = _mm512_permutex2var_epi64(t[4 * g + 1], pick_odd, t[4 * g + 3]);
    }
    __m512i* out = w + 8 * half;
    out[0] = _mm512_shuffle_i64x2(u[0], u[4], 0x44);
    out[4] = _mm512_shuffle_i64x2(u[0], u[4], 0xee);
    out[2] = _mm512_shuffle_i64x2(u[1], u[5], 0x44);
    out[6] = _mm512_shuffle_i64x2(u[1], u[5], 0xee);
    out[1] = _mm512_shuffle_i64x2(u[2], u[6], 0x44);
    out[5] = _mm512_shuffle_i64x2(u[2], u[6], 0xee);
    out[3] = _mm512_shuffle_i64x2(u[3], u[7], 0x44);
    out[7] = _mm512_shuffle_i64x2(u[3], u[7], 0xee);
    for (size_t j = 0; j < 8; ++j) {
      out[j] = _mm512_shuffle_epi8(out[j], swap);
    }
  }
}

// The same for four lanes: four 4x4 transposes of 32-byte rows.
QEL_AVX512 inline void LoadBlocks(const uint8_t* const ptrs[4], __m256i w[16]) {
  const __m256i swap = _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                                         0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
  for (size_t q = 0; q < 4; ++q) {
    __m256i r[4];
    for (size_t l = 0; l < 4; ++l) {
      r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[l] + 32 * q));
    }
    const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]);  // words 0 and 2 of rows 0, 1
    const __m256i t1 = _mm256_unpackhi_epi64(r[0], r[1]);  // words 1 and 3
    const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi64(r[2], r[3]);
    __m256i* out = w + 4 * q;
    out[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
    out[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
    out[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
    out[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
    for (size_t j = 0; j < 4; ++j) {
      out[j] = _mm256_shuffle_epi8(out[j], swap);
    }
  }
}

// Runs `blocks` consecutive 128-byte blocks starting at start[lane] through the compression
// function in all eight lanes. Lanes outside `active` keep their state; their pointers must
// still point at `blocks` readable blocks (the caller points them at an active lane's data).
QEL_AVX512 void CompressWide(LaneState& state, const uint8_t* const start[kLanes], __mmask8 active,
                             size_t blocks) {
  const uint8_t* ptrs[kLanes];
  std::copy(start, start + kLanes, ptrs);
  __m512i hs[8];
  for (size_t i = 0; i < 8; ++i) {
    hs[i] = _mm512_load_si512(state.words[i]);
  }
  for (size_t blk = 0; blk < blocks; ++blk) {
    __m512i w[16];
    LoadBlocks(ptrs, w);
    for (auto& p : ptrs) {
      p += kBlock;
    }
    __m512i s[8];
    std::copy(hs, hs + 8, s);
    Rounds<Wide>(s, w);
    for (size_t i = 0; i < 8; ++i) {
      hs[i] = _mm512_mask_add_epi64(hs[i], active, hs[i], s[i]);
    }
  }
  for (size_t i = 0; i < 8; ++i) {
    _mm512_store_si512(state.words[i], hs[i]);
  }
}

// The same for at most four lanes, lanes[0..count), in the narrow registers. The unused slots
// repeat lanes[0] (same state, same data, same result) and are not written back.
QEL_AVX512 void CompressNarrow(LaneState& state, const size_t lanes[4], size_t count,
                               const uint8_t* const start[kLanes], size_t blocks) {
  const uint8_t* ptrs[4];
  alignas(32) uint64_t chain[8][4];
  for (size_t j = 0; j < 4; ++j) {
    const size_t l = lanes[j < count ? j : 0];
    ptrs[j] = start[l];
    for (size_t i = 0; i < 8; ++i) {
      chain[i][j] = state.words[i][l];
    }
  }
  __m256i hs[8];
  for (size_t i = 0; i < 8; ++i) {
    hs[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(chain[i]));
  }
  for (size_t blk = 0; blk < blocks; ++blk) {
    __m256i w[16];
    LoadBlocks(ptrs, w);
    for (auto& p : ptrs) {
      p += kBlock;
    }
    __m256i s[8];
    std::copy(hs, hs + 8, s);
    Rounds<Narrow>(s, w);
    for (size_t i = 0; i < 8; ++i) {
      hs[i] = _mm256_add_epi64(hs[i], s[i]);
    }
  }
  for (size_t i = 0; i < 8; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(chain[i]), hs[i]);
  }
  for (size_t j = 0; j < count; ++j) {
    for (size_t i = 0; i < 8; ++i) {
      state.words[i][lanes[j]] = chain[i][j];
    }
  }
}

// What one lane is hashing: a run of whole blocks straight from the input, then one or two
// padded blocks from the lane's own tail buffer.
struct Lane {
  size_t input = 0;
  const uint8_t* next = nullptr;  // the next block to hash
  size_t left = 0;                // blocks left in the current run; 0 when the lane is idle
  bool in_tail = false;
  size_t tail_blocks = 0;
  alignas(64) uint8_t tail[2 * kBlock];
};

void PutU64BE(uint8_t* p, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  }
}

// Puts the message's last partial block, the 0x80 marker, zeros and the 128-bit big-endian bit
// length into the lane's tail buffer.
void PrepareTail(Lane& lane, ByteSpan input) {
  const size_t whole = input.size() / kBlock * kBlock;
  const size_t rest = input.size() - whole;
  lane.tail_blocks = rest + 1 + 16 <= kBlock ? 1 : 2;
  std::memset(lane.tail, 0, sizeof lane.tail);
  if (rest > 0) {
    std::memcpy(lane.tail, input.data() + whole, rest);
  }
  lane.tail[rest] = 0x80;
  const uint64_t bits_high = static_cast<uint64_t>(input.size()) >> 61;
  const uint64_t bits_low = static_cast<uint64_t>(input.size()) << 3;
  uint8_t* end = lane.tail + lane.tail_blocks * kBlock;
  PutU64BE(end - 16, bits_high);
  PutU64BE(end - 8, bits_low);
}

// Hashes in the vector unit, in the order given by `order` (longest first, so that the lanes run
// out together).
void RunLanes(std::span<const ByteSpan> inputs, std::span<const uint32_t> order,
              std::span<ChunkID> out) {
  LaneState state;
  std::array<Lane, kLanes> lanes;
  size_t next_input = 0;

  auto start = [&](size_t l) {
    Lane& lane = lanes[l];
    if (next_input == order.size()) {
      lane.left = 0;
      return;
    }
    lane.input = order[next_input++];
    const ByteSpan in = inputs[lane.input];
    PrepareTail(lane, in);
    const size_t whole_blocks = in.size() / kBlock;
    if (whole_blocks > 0) {
      lane.next = in.data();
      lane.left = whole_blocks;
      lane.in_tail = false;
    } else {
      lane.next = lane.tail;
      lane.left = lane.tail_blocks;
      lane.in_tail = true;
    }
    for (size_t i = 0; i < 8; ++i) {
      state.words[i][l] = kInitial[i];
    }
  };
  for (size_t l = 0; l < kLanes; ++l) {
    start(l);
  }

  for (;;) {
    __mmask8 active = 0;
    size_t steps = SIZE_MAX;
    const uint8_t* any = nullptr;
    for (size_t l = 0; l < kLanes; ++l) {
      if (lanes[l].left > 0) {
        active = static_cast<__mmask8>(active | (1u << l));
        steps = std::min(steps, lanes[l].left);
        any = lanes[l].next;
      }
    }
    if (active == 0) {
      break;
    }
    // With five or more lanes busy all eight run, the idle ones reading a busy lane's blocks
    // (readable for `steps` blocks) and masked off; with four or fewer only the busy ones run, in
    // the narrow registers.
    const uint8_t* ptrs[kLanes];
    size_t busy[kLanes];
    size_t count = 0;
    for (size_t l = 0; l < kLanes; ++l) {
      ptrs[l] = lanes[l].left > 0 ? lanes[l].next : any;
      if (lanes[l].left > 0) {
        busy[count++] = l;
      }
    }
    if (count <= 4) {
      CompressNarrow(state, busy, count, ptrs, steps);
    } else {
      CompressWide(state, ptrs, active, steps);
    }
    for (size_t l = 0; l < kLanes; ++l) {
      Lane& lane = lanes[l];
      if (lane.left == 0) {
        continue;
      }
      lane.left -= steps;
      lane.next += steps * kBlock;
      if (lane.left > 0) {
        continue;
      }
      if (!lane.in_tail) {
        lane.next = lane.tail;
        lane.left = lane.tail_blocks;
        lane.in_tail = true;
        continue;
      }
      uint8_t* id = out[lane.input].bytes.data();
      for (size_t i = 0; i < 4; ++i) {
        PutU64BE(id + 8 * i, state.words[i][l]);
      }
      start(l);
    }
  }
}

}  // namespace

bool VectorSupported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    // libgcc reports these only when the operating system also saves the zmm and mask
    // registers on a context switch.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
  }();
  return supported;
}

bool VectorPays(std::span<const ByteSpan> inputs) {
  size_t total = 0;
  size_t longest = 0;
  for (const ByteSpan& b : inputs) {
    total += b.size();
    longest = std::max(longest, b.size());
  }
  // Vector time is about longest / (0.78 x OpenSSL's rate) when the longest input dominates,
  // one by one takes total / OpenSSL's rate: the vector path pays below three quarters.
  return longest * 4 < total * 3;
}

void SumManyVector(std::span<const ByteSpan> inputs, std::span<ChunkID> out) {
  assert(out.size() == inputs.size());
  assert(VectorSupported());
  constexpr size_t kOnStack = 64;
  std::array<uint32_t, kOnStack> small;
  std::vector<uint32_t> large;
  std::span<uint32_t> order;
  if (inputs.size() <= kOnStack) {
    order = std::span(small).first(inputs.size());
  } else {
    large.resize(inputs.size());
    order = large;
  }
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = static_cast<uint32_t>(i);
  }
  std::sort(order.begin(), order.end(),
            [&](uint32_t x, uint32_t y) { return inputs[x].size() > inputs[y].size(); });
  RunLanes(inputs, order, out);
}

}  // namespace qel::castore::digest_many
