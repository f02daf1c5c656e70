#include "qel/castore/chunk/digest_many.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/chunk/digest.hpp"

namespace qel::castore {
namespace {

using BatchFn = std::function<void(std::span<const ByteSpan>, std::span<ChunkID>)>;

// Random bytes the cases cut their inputs from; larger than the largest chunk.
const Bytes& Pool() {
  static const Bytes pool = [] {
    Bytes b((size_t{256} << 10) + 4096);
    std::mt19937_64 rng(7);
    for (auto& byte : b) {
      byte = static_cast<uint8_t>(rng());
    }
    return b;
  }();
  return pool;
}

struct Piece {
  size_t offset;
  size_t size;
};

struct Case {
  const char* name;
  std::vector<Piece> pieces;
};

std::vector<Piece> Repeat(size_t n, size_t size, size_t stride) {
  std::vector<Piece> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back({i * stride, size});
  }
  return out;
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"empty alone", {{0, 0}}},
      {"one input alone", {{5, 1000}}},
      // Lengths where the padding needs one or two final blocks, and whole blocks with nothing
      // left over; twelve inputs, so lanes are refilled as well.
      {"padding boundaries",
       {{0, 0},
        {1, 1},
        {2, 111},
        {3, 112},
        {4, 113},
        {5, 127},
        {6, 128},
        {7, 129},
        {8, 239},
        {9, 240},
        {10, 255},
        {11, 256}}},
      {"two inputs", {{0, 300}, {300, 129}}},
      {"three inputs", {{0, 300}, {300, 129}, {600, 40000}}},
      {"one input holding most of the bytes", {{0, 100000}, {5, 200}, {7, 1000}}},
      {"8 equal inputs", Repeat(8, 64 << 10, 1000)},
      {"9 inputs of mixed lengths",
       {{0, 17000},
        {1, 0},
        {2, 200000},
        {3, 5},
        {4, 65536},
        {5, 128},
        {6, 16384},
        {7, 262144},
        {8, 3000}}},
      {"17 inputs of mixed lengths",
       {{0, 30000},
        {10, 1},
        {20, 70000},
        {30, 128 * 7},
        {40, 16384},
        {50, 111},
        {60, 250000},
        {70, 0},
        {80, 40000},
        {90, 2},
        {100, 99999},
        {110, 1024},
        {120, 112},
        {130, 65535},
        {140, 20000},
        {150, 240},
        {160, 131072}}},
      {"one 256 KiB input among tiny ones",
       {{0, 1},
        {1, 2},
        {2, 0},
        {3, 3},
        {0, 262144},
        {4, 5},
        {5, 8},
        {6, 13},
        {7, 21},
        {8, 34},
        {9, 55},
        {10, 89},
        {11, 1},
        {12, 4}}},
      // The same bytes as several inputs, whole and shifted by one: lanes must not share state.
      {"inputs that alias the same memory",
       {{0, 5000},
        {0, 5000},
        {0, 5000},
        {1, 5000},
        {0, 4999},
        {0, 5000},
        {1, 4999},
        {0, 5000},
        {0, 5000},
        {0, 5000}}},
      {"unaligned start addresses",
       {{1, 4096},
        {3, 4096},
        {7, 300},
        {9, 129},
        {13, 20000},
        {17, 64},
        {21, 128},
        {63, 1000},
        {65, 70000},
        {127, 255}}},
  };
  return cases;
}

std::vector<ByteSpan> Inputs(const std::vector<Piece>& pieces) {
  std::vector<ByteSpan> out;
  for (const Piece& p : pieces) {
    out.push_back(ByteSpan(Pool()).subspan(p.offset, p.size));
  }
  return out;
}

// Hashes `inputs` with `fn` into slots filled with a marker, so a slot left unwritten shows.
void ExpectMatchesOneByOne(const BatchFn& fn, const std::vector<ByteSpan>& inputs) {
  ChunkID marker;
  marker.bytes.fill(0xa5);
  std::vector<ChunkID> got(inputs.size(), marker);
  fn(inputs, got);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i) + " of " + std::to_string(inputs.size()) +
                 ", length " + std::to_string(inputs[i].size()));
    EXPECT_EQ(got[i].String(), Digest.Sum(inputs[i]).String());
  }
}

const BatchFn kVector = [](std::span<const ByteSpan> in, std::span<ChunkID> out) {
  digest_many::SumManyVector(in, out);
};
const BatchFn kPublic = [](std::span<const ByteSpan> in, std::span<ChunkID> out) {
  Digest.SumMany(in, out);
};
const BatchFn kPortable = [](std::span<const ByteSpan> in, std::span<ChunkID> out) {
  Digest.HashAlgorithm::SumMany(in, out);  // one by one through OpenSSL
};

TEST(DigestManyTest, VectorPathMatchesOneByOne) {
  if (!digest_many::VectorSupported()) {
    GTEST_SKIP() << "this processor lacks AVX-512";
  }
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ExpectMatchesOneByOne(kVector, Inputs(c.pieces));
  }
}

TEST(DigestManyTest, SumManyMatchesOneByOne) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ExpectMatchesOneByOne(kPublic, Inputs(c.pieces));
    ExpectMatchesOneByOne(kPortable, Inputs(c.pieces));
  }
}

TEST(DigestManyTest, KnownAnswers) {
  const std::string abc = "abc";
  const ByteSpan abc_bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  const char* const kAbc = "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23";
  const char* const kEmpty = "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a";
  // Four inputs, none holding most of the bytes: the public call takes the vector path where
  // there is one.
  const std::vector<ByteSpan> inputs = {abc_bytes, ByteSpan(), abc_bytes, ByteSpan()};
  const std::vector<std::string> want = {kAbc, kEmpty, kAbc, kEmpty};
  struct PathCase {
    const char* name;
    const BatchFn* fn;
    bool needs_vector;
  };
  const PathCase paths[] = {
      {"vector", &kVector, true}, {"public", &kPublic, false}, {"portable", &kPortable, false}};
  for (const PathCase& p : paths) {
    SCOPED_TRACE(p.name);
    if (p.needs_vector && !digest_many::VectorSupported()) {
      continue;
    }
    std::vector<ChunkID> got(inputs.size());
    (*p.fn)(inputs, got);
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].String(), want[i]);
    }
  }
}

TEST(DigestManyTest, RandomBatchesMatchOneByOne) {
  // Mostly chunk-like lengths, with a share of short ones near the block size; a fixed seed so a
  // failure can be replayed.
  std::mt19937 rng(20261215);
  std::vector<ByteSpan> inputs;
  for (int i = 0; i < 300; ++i) {
    const size_t size = rng() % 3 == 0 ? rng() % 400 : rng() % 70000;
    const size_t offset = rng() % (Pool().size() - size + 1);
    inputs.push_back(ByteSpan(Pool()).subspan(offset, size));
  }
  ExpectMatchesOneByOne(kPublic, inputs);
  if (digest_many::VectorSupported()) {
    // Also in smaller batches, so that batch sizes on both sides of the stack/heap order
    // buffer and of the vector threshold are covered.
    for (size_t batch : {size_t{3}, size_t{8}, size_t{13}, size_t{64}, size_t{65}}) {
      SCOPED_TRACE("batches of " + std::to_string(batch));
      for (size_t at = 0; at < inputs.size(); at += batch) {
        const size_t n = std::min(batch, inputs.size() - at);
        ExpectMatchesOneByOne(kVector,
                              std::vector<ByteSpan>(inputs.begin() + static_cast<long>(at),
                                                    inputs.begin() + static_cast<long>(at + n)));
      }
    }
  }
}

TEST(DigestManyTest, ConcurrentBatchesDoNotInterfere) {
  // Every thread hashes its own batch at the same time as the others; state shared between
  // calls would mix the lanes of different threads.
  constexpr size_t kThreads = 4;
  std::vector<std::vector<ByteSpan>> batches(kThreads);
  std::vector<std::vector<ChunkID>> want(kThreads);
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < 9; ++i) {
      batches[t].push_back(ByteSpan(Pool()).subspan(t * 977 + i * 131, 500 + 300 * t + 77 * i));
      want[t].push_back(Digest.Sum(batches[t].back()));
    }
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<ChunkID> got(batches[t].size());
      for (int round = 0; round < 200; ++round) {
        Digest.SumMany(batches[t], got);
        if (got != want[t]) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// A digest that only has Sum: the inherited SumMany must give each input its own Sum.
class FirstByteDigest final : public HashAlgorithm {
 public:
  DigestAlgorithm Algorithm() const override { return DigestAlgorithm::SHA512_256; }
  ChunkID Sum(ByteSpan b) const override {
    ChunkID id;
    id.bytes.fill(b.empty() ? 0xee : b[0]);
    return id;
  }
};

TEST(DigestManyTest, DefaultSumManyCallsSumForEachInput) {
  const Bytes data = {1, 2, 3};
  const std::vector<ByteSpan> inputs = {ByteSpan(data).subspan(2), ByteSpan(), ByteSpan(data)};
  std::vector<ChunkID> got(inputs.size());
  const FirstByteDigest digest;
  digest.SumMany(inputs, got);
  const uint8_t want[] = {3, 0xee, 1};
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], digest.Sum(inputs[i]));
    EXPECT_EQ(got[i].bytes[0], want[i]);
  }
}

}  // namespace
}  // namespace qel::castore
