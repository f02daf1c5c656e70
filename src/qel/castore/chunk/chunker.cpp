#include "qel/castore/chunk/chunker.hpp"

// The AVX-512 intrinsics of g++ 12 pass a deliberately undefined register as the merge source of
// unmasked operations, which its own -W(maybe-)uninitialized then reports after inlining; the
// warning is attributed to the header, so it is silenced where the header is first read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "qel/castore/chunk/cut_search.hpp"

// The vector search carries its own target attribute: the rest of the program is built for the
// generic processor and must keep running where AVX-512 is missing.
#define QEL_AVX512_CHUNKER __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

namespace qel::castore {

// Binding data: these values must never change.
constexpr std::array<uint32_t, 256> hashTable = {
    0x458be752, 0xc10748cc, 0xfbbcdbb8, 0x6ded5b68, 0xb10a82b5, 0x20d75648, 0xdfc5665f, 0xa8428801,
    0x7ebf5191, 0x841135c7, 0x65cc53b3, 0x280a597c, 0x16f60255, 0xc78cbc3e, 0x294415f5, 0xb938d494,
    0xec85c4e6, 0xb7d33edc, 0xe549b544, 0xfdeda5aa, 0x882bf287, 0x3116737c, 0x05569956, 0xe8cc1f68,
    0x0806ac5e, 0x22a14443, 0x15297e10, 0x50d090e7, 0x4ba60f6f, 0xefd9f1a7, 0x5c5c885c, 0x82482f93,
    0x9bfd7c64, 0x0b3e7276, 0xf2688e77, 0x8fad8abc, 0xb0509568, 0xf1ada29f, 0xa53efdfe, 0xcb2b1d00,
    0xf2a9e986, 0x6463432b, 0x95094051, 0x5a223ad2, 0x9be8401b, 0x61e579cb, 0x1a556a14, 0x5840fdc2,
    0x9261ddf6, 0xcde002bb, 0x52432bb0, 0xbf17373e, 0x7b7c222f, 0x2955ed16, 0x9f10ca59, 0xe840c4c9,
    0xccabd806, 0x14543f34, 0x1462417a, 0x0d4a1f9c, 0x087ed925, 0xd7f8f24c, 0x7338c425, 0xcf86c8f5,
    0xb19165cd, 0x9891c393, 0x325384ac, 0x0308459d, 0x86141d7e, 0xc922116a, 0xe2ffa6b6, 0x53f52aed,
    0x2cd86197, 0xf5b9f498, 0xbf319c8f, 0xe0411fae, 0x977eb18c, 0xd8770976, 0x9833466a, 0xc674df7f,
    0x8c297d45, 0x8ca48d26, 0xc49ed8e2, 0x7344f874, 0x556f79c7, 0x6b25eaed, 0xa03e2b42, 0xf68f66a4,
    0x8e8b09a2, 0xf2e0e62a, 0x0d3a9806, 0x9729e493, 0x8c72b0fc, 0x160b94f6, 0x450e4d3d, 0x7a320e85,
    0xbef8f0e1, 0x21d73653, 0x4e3d977a, 0x1e7b3929, 0x1cc6c719, 0xbe478d53, 0x8d752809, 0xe6d8c2c6,
    0x275f0892, 0xc8acc273, 0x4cc21580, 0xecc4a617, 0xf5f7be70, 0xe795248a, 0x375a2fe9, 0x425570b6,
    0x8898dcf8, 0xdc2d97c4, 0x0106114b, 0x364dc22f, 0x1e0cad1f, 0xbe63803c, 0x5f69fac2, 0x4d5afa6f,
    0x1bc0dfb5, 0xfb273589, 0x0ea47f7b, 0x3c1c2b50, 0x21b2a932, 0x6b1223fd, 0x2fe706a8, 0xf9bd6ce2,
    0xa268e64e, 0xe987f486, 0x3eacf563, 0x1ca2018c, 0x65e18228, 0x2207360a, 0x57cf1715, 0x34c37d2b,
    0x1f8f3cde, 0x93b657cf, 0x31a019fd, 0xe69eb729, 0x8bca7b9b, 0x4c9d5bed, 0x277ebeaf, 0xe0d8f8ae,
    0xd150821c, 0x31381871, 0xafc3f1b0, 0x927db328, 0xe95effac, 0x305a47bd, 0x426ba35b, 0x1233af3f,
    0x686a5b83, 0x50e072e5, 0xd9d3bb2a, 0x8befc475, 0x487f0de6, 0xc88dff89, 0xbd664d5e, 0x971b5d18,
    0x63b14847, 0xd7d3c1ce, 0x7f583cf3, 0x72cbcb09, 0xc0d0a81c, 0x7fa3429b, 0xe9158a1b, 0x225ea19a,
    0xd8ca9ea3, 0xc763b282, 0xbb0c6341, 0x020b8293, 0xd4cd299d, 0x58cfa7f8, 0x91b4ee53, 0x37e4d140,
    0x95ec764c, 0x30f76b06, 0x5ee68d24, 0x679c8661, 0xa41979c2, 0xf2b61284, 0x4fac1475, 0x0adb49f9,
    0x19727a23, 0x15a7e374, 0xc43a18d5, 0x3fb1aa73, 0x342fc615, 0x924c0793, 0xbee2d7f0, 0x8a279de9,
    0x4aa2d70c, 0xe24dd37f, 0xbe862c0b, 0x177c22c2, 0x5388e5ee, 0xcd8a7510, 0xf901b4fd, 0xdbc13dbc,
    0x6c0bae5b, 0x64efe8c7, 0x48b02079, 0x80331a49, 0xca3d8ae6, 0xf3546190, 0xfed7108b, 0xc49b941b,
    0x32baf4a9, 0xeb833a4a, 0x88a3f1a5, 0x3a91ce0a, 0x3cc27da1, 0x7112e684, 0x4a3096b1, 0x3794574c,
    0xa3c8b6f3, 0x1d213941, 0x6e0a2e00, 0x233479f1, 0x0f4cd82f, 0x6093edd2, 0x5d7d209e, 0x464fe319,
    0xd4dcac9e, 0x0db845cb, 0xfb5e4bc3, 0xe0256ce1, 0x09fb4ed1, 0x0914be1e, 0xa5bdb2c3, 0xc6eb57bb,
    0x30320350, 0x3f397e91, 0xa67791bc, 0x86bc0e2c, 0xefa0a7e2, 0xe9ff7543, 0xe733612c, 0xd185897b,
    0x329e5388, 0x91dd236b, 0x2ecb0d93, 0xf4d82a3d, 0x35b5c03f, 0xe4e606f0, 0x05b21843, 0x37b45964,
    0x5eff22f4, 0x6027f4cc, 0x77178b3c, 0xae507131, 0x7bf7cabc, 0xf9c18d66, 0x593ade65, 0xd95ddf11,
};

namespace {

// hashTable rotated by the window size mod 32: the term that removes the byte leaving the window.
constexpr std::array<uint32_t, 256> kHashTableOut = [] {
  std::array<uint32_t, 256> t{};
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = std::rotl(hashTable[i], static_cast<int>(ChunkerWindowSize % 32));
  }
  return t;
}();

// A refill allocates this many maximum-size chunks at once, so one refill serves at least nine.
constexpr uint64_t kBufferChunks = 10;

// Idle buffers kept for the next refills; more are made when the chunks still held by other
// threads keep more buffers alive than that, and freed when they come back to a full pool.
constexpr size_t kIdleBuffers = 4;

}  // namespace

// Buffers of one size, each given back to the pool when the last chunk cut from it is dropped.
// A refill took a fresh allocation of several megabytes before: the allocator handed that back to
// the system when freed and got it anew on the next refill, so every refill paid for its pages
// to be faulted in and cleared by the kernel again.
class ChunkBufferPool : public std::enable_shared_from_this<ChunkBufferPool> {
 public:
  explicit ChunkBufferPool(size_t size) : size_(size) {}
  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;
  ~ChunkBufferPool() {
    for (uint8_t* b : idle_) {
      delete[] b;
    }
  }

  size_t size() const { return size_; }

  // A buffer of size() uninitialised bytes, or null when none can be allocated.
  std::shared_ptr<uint8_t[]> Take() {
    uint8_t* b = nullptr;
    {
      std::scoped_lock lock(mu_);
      if (!idle_.empty()) {
        b = idle_.back();
        idle_.pop_back();
      }
    }
    if (b == nullptr) {
      b = new (std::nothrow) uint8_t[size_];
      if (b == nullptr) {
        return nullptr;
      }
    }
    // The deleter holds the pool, so a buffer can come back after the chunker is gone.
    return std::shared_ptr<uint8_t[]>(b,
                                      [pool = shared_from_this()](uint8_t* p) { pool->Give(p); });
  }

 private:
  void Give(uint8_t* b) {
    {
      std::scoped_lock lock(mu_);
      if (idle_.size() < kIdleBuffers) {
        idle_.push_back(b);
        return;
      }
    }
    delete[] b;
  }

  const size_t size_;
  // Guards idle_; held only to take or return one buffer.
  std::mutex mu_;
  std::vector<uint8_t*> idle_;
};

namespace cut_search {
namespace {

// The hash of the 48 bytes before min, where every search starts; the bytes before them are
// never hashed.
uint32_t WindowBefore(const uint8_t* p, size_t min) {
  uint32_t h = 0;
  for (size_t i = 0; i < ChunkerWindowSize; ++i) {
    h ^= std::rotl(hashTable[p[min - ChunkerWindowSize + i]],
                   static_cast<int>(ChunkerWindowSize - 1 - i));
  }
  return h;
}

// The hash after position j is
//   h(j) = rotl(h(j - 1), 1) ^ g(j),  g(j) = out[p[j - 48]] ^ in[p[j]],
// so over sixteen positions j0 + k, k = 0 .. 15,
//   h(j0 + k) = rotl(h(j0 - 1), k + 1) ^ XOR over i = 0 .. k of rotl(g(j0 + i), k - i).
// The vector search takes 64 positions at a time: the g terms come from byte-wise table lookups
// (four 256-byte planes of the table, 64 lookups per instruction), the XOR over i is a prefix sum
// that shift-rotate-xor steps compute across the lanes, and only the first term carries from one
// block to the next, so blocks overlap in the processor instead of waiting byte after byte. Cut
// points are binding: the result must equal the byte-by-byte loop's for every input.

// Byte b of every entry of hashTable: plane b. The outgoing table is hashTable rotated by 16 bits,
// so its plane b is the table's plane (b + 2) mod 4.
struct alignas(64) Planes {
  uint8_t bytes[4][256];
};
constexpr Planes kPlanes = [] {
  Planes planes{};
  for (size_t b = 0; b < 4; ++b) {
    for (size_t i = 0; i < 256; ++i) {
      planes.bytes[b][i] = static_cast<uint8_t>(hashTable[i] >> (8 * b));
    }
  }
  return planes;
}();
static_assert(ChunkerWindowSize % 32 == 16, "the outgoing planes are the table's, two apart");

// The 64 bytes of one plane for the 64 indices in idx.
QEL_AVX512_CHUNKER __m512i Lookup(const __m512i (&plane)[4], __m512i idx) {
  const __m512i low = _mm512_permutex2var_epi8(plane[0], idx, plane[1]);
  const __m512i high = _mm512_permutex2var_epi8(plane[2], idx, plane[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), low, high);
}

// Lanes k >= s get x[k - s] rotated left by s, the others zero.
template <int s>
QEL_AVX512_CHUNKER __m512i ShiftRotate(__m512i x) {
  return _mm512_rol_epi32(_mm512_alignr_epi32(x, _mm512_setzero_si512(), 16 - s), s);
}

// Lane k: x[k] ^ rotl(x[k - 1], 1) ^ ... ^ rotl(x[0], k).
QEL_AVX512_CHUNKER __m512i PrefixSum(__m512i x) {
  x = _mm512_xor_si512(x, ShiftRotate<1>(x));
  x = _mm512_xor_si512(x, ShiftRotate<2>(x));
  x = _mm512_xor_si512(x, ShiftRotate<4>(x));
  return _mm512_xor_si512(x, ShiftRotate<8>(x));
}

// The cut test of CutTest in 32-bit lanes. n = h + 1 = 0 gives q = 0, the only lane with q = 0
// since the inverse is odd; it must pass only when all_ones_cut(), so otherwise the comparison is
// made one lower, q - 1 <= bound - 1, where q = 0 wraps to the top.
struct VectorCut {
  QEL_AVX512_CHUNKER explicit VectorCut(const CutTest& cut)
      : inverse(_mm512_set1_epi32(static_cast<int>(cut.inverse()))),
        shift(_mm512_set1_epi32(static_cast<int>(cut.shift()))),
        adjust(_mm512_set1_epi32(cut.all_ones_cut() ? 0 : -1)),
        bound(_mm512_set1_epi32(static_cast<int>(cut.bound() - (cut.all_ones_cut() ? 0 : 1)))) {}

  QEL_AVX512_CHUNKER __mmask16 Lanes(__m512i h) const {
    // (h + 1) * inverse, as h * inverse + inverse.
    const __m512i product = _mm512_add_epi32(_mm512_mullo_epi32(h, inverse), inverse);
    const __m512i q = _mm512_add_epi32(_mm512_rorv_epi32(product, shift), adjust);
    return _mm512_cmple_epu32_mask(q, bound);
  }

  __m512i inverse;
  __m512i shift;
  __m512i adjust;
  __m512i bound;
};

}  // namespace

size_t Scalar(const uint8_t* p, size_t min, size_t limit, const CutTest& cut) {
  uint32_t h = WindowBefore(p, min);
  size_t pos = min;
  for (;;) {
    h = std::rotl(h, 1) ^ kHashTableOut[p[pos - ChunkerWindowSize]] ^ hashTable[p[pos]];
    ++pos;
    // The size test comes first: a chunk that reaches the maximum ends there whatever the hash.
    if (pos >= limit || cut.IsCut(h)) {
      return pos;
    }
  }
}

bool VectorSupported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    // libgcc reports these only when the operating system also saves the zmm and mask
    // registers on a context switch.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  }();
  return supported;
}

QEL_AVX512_CHUNKER size_t Vector(const uint8_t* p, size_t min, size_t limit, const CutTest& cut) {
  const size_t end = std::max(limit, min + 1);
  // Positions min .. end - 2 are tested; at end - 1 the chunk ends whatever the hash.
  const size_t tested = end - 1 - min;
  __m512i planes[4][4];
  for (size_t b = 0; b < 4; ++b) {
    for (size_t q = 0; q < 4; ++q) {
      planes[b][q] = _mm512_load_si512(kPlanes.bytes[b] + 64 * q);
    }
  }
  const __m512i rotations =
      _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const __m512i sixteen = _mm512_set1_epi32(16);
  const __m512i last_lane = _mm512_set1_epi32(15);
  const VectorCut test(cut);
  // The hash before the block, in every lane.
  __m512i before = _mm512_set1_epi32(static_cast<int>(WindowBefore(p, min)));
  for (size_t done = 0; done < tested; done += 64) {
    const size_t j0 = min + done;
    const size_t left = tested - done;
    __mmask64 lanes = ~__mmask64{0};
    __m512i in;
    __m512i out;
    if (left >= 64) {
      in = _mm512_loadu_si512(p + j0);
      out = _mm512_loadu_si512(p + j0 - ChunkerWindowSize);
    } else {
      // Masked loads: bytes past the last tested position are never read.
      lanes = (__mmask64{1} << left) - 1;
      in = _mm512_maskz_loadu_epi8(lanes, p + j0);
      out = _mm512_maskz_loadu_epi8(lanes, p + j0 - ChunkerWindowSize);
    }
    __m512i g8[4];
    for (size_t b = 0; b < 4; ++b) {
      g8[b] = _mm512_xor_si512(Lookup(planes[b], in), Lookup(planes[(b + 2) % 4], out));
    }
    // Bytes to 32-bit words: the unpacks work within 128-bit quarters, leaving quarter q of word
    // vector w with positions 16q + 4w .. 16q + 4w + 3; the shuffles transpose the quarters.
    const __m512i lo01 = _mm512_unpacklo_epi8(g8[0], g8[1]);
    const __m512i hi01 = _mm512_unpackhi_epi8(g8[0], g8[1]);
    const __m512i lo23 = _mm512_unpacklo_epi8(g8[2], g8[3]);
    const __m512i hi23 = _mm512_unpackhi_epi8(g8[2], g8[3]);
    const __m512i w0 = _mm512_unpacklo_epi16(lo01, lo23);
    const __m512i w1 = _mm512_unpackhi_epi16(lo01, lo23);
    const __m512i w2 = _mm512_unpacklo_epi16(hi01, hi23);
    const __m512i w3 = _mm512_unpackhi_epi16(hi01, hi23);
    const __m512i t0 = _mm512_shuffle_i32x4(w0, w1, 0x44);
    const __m512i t1 = _mm512_shuffle_i32x4(w2, w3, 0x44);
    const __m512i t2 = _mm512_shuffle_i32x4(w0, w1, 0xEE);
    const __m512i t3 = _mm512_shuffle_i32x4(w2, w3, 0xEE);
    __m512i h[4] = {
        PrefixSum(_mm512_shuffle_i32x4(t0, t1, 0x88)),
        PrefixSum(_mm512_shuffle_i32x4(t0, t1, 0xDD)),
        PrefixSum(_mm512_shuffle_i32x4(t2, t3, 0x88)),
        PrefixSum(_mm512_shuffle_i32x4(t2, t3, 0xDD)),
    };
    // Within the block first, which does not wait for the hash before it; then that hash.
    for (size_t v = 1; v < 4; ++v) {
      h[v] = _mm512_xor_si512(
          h[v], _mm512_rolv_epi32(_mm512_permutexvar_epi32(last_lane, h[v - 1]), rotations));
    }
    __m512i counts = rotations;
    __mmask16 cuts[4];
    for (size_t v = 0; v < 4; ++v) {
      h[v] = _mm512_xor_si512(h[v], _mm512_rolv_epi32(before, counts));
      counts = _mm512_add_epi32(counts, sixteen);
      cuts[v] = test.Lanes(h[v]);
    }
    const __mmask64 all =
        _mm512_kunpackd(_mm512_kunpackw(cuts[3], cuts[2]), _mm512_kunpackw(cuts[1], cuts[0])) &
        lanes;
    if (all != 0) {
      return j0 + static_cast<size_t>(std::countr_zero(all)) + 1;
    }
    before = _mm512_permutexvar_epi32(last_lane, h[3]);
  }
  return end;
}

QEL_AVX512_CHUNKER uint16_t VectorCutMask(const uint32_t (&hashes)[16], const CutTest& cut) {
  return VectorCut(cut).Lanes(_mm512_loadu_si512(hashes));
}

}  // namespace cut_search

uint32_t discriminatorFromAvg(uint64_t avg) {
  const double a = static_cast<double>(avg);
  // The product is rounded on its own before the sum, as the stored boundaries were computed;
  // `volatile` keeps the compiler from fusing the two into one multiply-add.
  const volatile double product = -1.42888852e-07 * a;
  const double d = product + 1.33237515;
  if (!(d > 0)) {
    return 0;
  }
  const double q = a / d;
  // Truncation to a signed 64-bit integer is only defined below 2^63.
  if (!(q < 9223372036854775808.0)) {
    return 0;
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(q)));
}

Result<Chunker> NewChunker(ByteSource& r, uint64_t min, uint64_t avg, uint64_t max) {
  if (min < ChunkerWindowSize) {
    return Errorf("min chunk size too small, must be over {}", ChunkerWindowSize);
  }
  if (max < min) {
    return Fail("min chunk size must not be greater than max");
  }
  if (avg < min) {
    return Fail("min chunk size must not be greater than avg");
  }
  if (max < avg) {
    return Fail("avg chunk size must not be greater than max");
  }
  const uint32_t discriminator = discriminatorFromAvg(avg);
  if (discriminator == 0) {
    return Fail("avg chunk size too large");
  }
  return Chunker(r, min, avg, max, discriminator);
}

Chunker::Chunker(ByteSource& r, uint64_t min, uint64_t avg, uint64_t max, uint32_t discriminator)
    : r_(&r), min_(min), avg_(avg), max_(max), hDiscriminator_(discriminator) {}

ChunkerOutput Chunker::Next() {
  if (buf_.size() < max_) {
    if (auto error = fillBuffer()) {
      return split(buf_.size(), std::move(error));
    }
  }
  const size_t length = buf_.size();
  const size_t min = static_cast<size_t>(min_);
  if (length <= min) {
    return split(length, std::nullopt);
  }

  const size_t limit = static_cast<size_t>(std::min<uint64_t>(length, max_));
  const size_t n = cut_search::VectorSupported()
                       ? cut_search::Vector(buf_.data(), min, limit, hDiscriminator_)
                       : cut_search::Scalar(buf_.data(), min, limit, hDiscriminator_);
  return split(n, std::nullopt);
}

ChunkerOutput Chunker::split(size_t n, std::optional<Error> error) {
  ChunkerOutput out{start_, buf_.Sub(0, n), std::move(error)};
  buf_ = buf_.Sub(n, buf_.size() - n);
  start_ += n;
  return out;
}

std::optional<Error> Chunker::fillBuffer() {
  if (hitEOF_) {
    return std::nullopt;
  }
  if (max_ > SIZE_MAX / kBufferChunks) {
    return Error(
        fmt::format("chunk buffer of {} times {} bytes is too large", kBufferChunks, max_));
  }
  const size_t capacity = static_cast<size_t>(max_ * kBufferChunks);
  if (!buffers_) {
    buffers_ = std::make_shared<ChunkBufferPool>(capacity);
  }
  // Another buffer every time: chunks already handed out keep pointing into the old one, which
  // returns to the pool once they are all dropped. Left uninitialised, since every byte handed
  // out is first written by the source.
  std::shared_ptr<uint8_t[]> memory = buffers_->Take();
  if (!memory) {
    return Error(fmt::format("cannot allocate a chunk buffer of {} bytes", capacity));
  }
  size_t filled = buf_.size();
  if (filled > 0) {
    std::memcpy(memory.get(), buf_.data(), filled);
  }
  std::optional<Error> error;
  while (filled < capacity) {
    auto n = r_->Read(MutableByteSpan(memory.get() + filled, capacity - filled));
    if (!n) {
      error = std::move(n).error();
      break;
    }
    if (*n == 0) {
      hitEOF_ = true;
      break;
    }
    filled += *n;
  }
  const uint8_t* base = memory.get();
  buf_ = SharedBytes(std::shared_ptr<const void>(std::move(memory), base), ByteSpan(base, filled));
  return error;
}

}  // namespace qel::castore
