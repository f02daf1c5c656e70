// Figures for the chunk path of a push and a clone: how fast the chunker cuts with the push
// settings (16384/65536/262144), and what one 64 KiB chunk costs to identify, compress, verify and
// decompress.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/converter.hpp"
#include "qel/castore/chunk/digest.hpp"

namespace qel::castore {
namespace {

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kChunkPool = 256;  // 16 MiB of distinct chunks, more than the caches hold

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  uint32_t x = 2463534242u;
  for (auto& byte : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }
  return b;
}

// Moderately compressible data, the way build outputs are: runs of text drawn from a skewed
// vocabulary, small binary records with counters, and stretches of incompressible bytes.
// Zstandard at its default level shrinks it to roughly a third.
Bytes RealisticBytes(size_t n) {
  std::mt19937 rng(42);
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    const int len = 3 + static_cast<int>(rng() % 9);
    for (int j = 0; j < len; ++j) {
      w.push_back(static_cast<char>('a' + rng() % 26));
    }
    words.push_back(w);
  }
  Bytes b;
  b.reserve(n);
  uint32_t counter = 0;
  while (b.size() < n) {
    switch (rng() % 4) {
      case 0:
      case 1:
        for (int i = 0; i < 40; ++i) {
          // Squaring a uniform variate favours the first words, as in real text.
          const double u = static_cast<double>(rng()) / 4294967296.0;
          const auto& w = words[static_cast<size_t>(u * u * static_cast<double>(words.size()))];
          b.insert(b.end(), w.begin(), w.end());
          b.push_back(i % 12 == 11 ? '\n' : ' ');
        }
        break;
      case 2:
        for (int i = 0; i < 32; ++i) {
          ++counter;
          for (int k = 0; k < 4; ++k) {
            b.push_back(static_cast<uint8_t>(counter >> (8 * k)));
          }
          b.push_back(static_cast<uint8_t>(rng() % 4));
          b.insert(b.end(), 3, 0);
        }
        break;
      default:
        for (int i = 0; i < 96; ++i) {
          b.push_back(static_cast<uint8_t>(rng()));
        }
        break;
    }
  }
  b.resize(n);
  return b;
}

const Bytes& CuttingInput() {
  static const Bytes data = RandomBytes(size_t{128} << 20);
  return data;
}

const std::vector<SharedBytes>& Chunks() {
  static const std::vector<SharedBytes> chunks = [] {
    const Bytes all = RealisticBytes(kChunkSize * kChunkPool);
    std::vector<SharedBytes> out;
    for (size_t i = 0; i < kChunkPool; ++i) {
      out.emplace_back(Bytes(all.begin() + static_cast<std::ptrdiff_t>(i * kChunkSize),
                             all.begin() + static_cast<std::ptrdiff_t>((i + 1) * kChunkSize)));
    }
    return out;
  }();
  return chunks;
}

// Cutting 128 MiB of random bytes with the push settings, reading from memory.
void BM_ChunkerPushSettings(benchmark::State& state) {
  const Bytes& data = CuttingInput();
  size_t chunks = 0;
  for (auto _ : state) {
    SpanSource src(data);
    auto chunker = NewChunker(src, 16384, 65536, 262144);
    if (!chunker) {
      state.SkipWithError(chunker.error().message().c_str());
      return;
    }
    for (;;) {
      ChunkerOutput out = chunker->Next();
      if (out.data.empty()) {
        break;
      }
      benchmark::DoNotOptimize(out.data.data());
      ++chunks;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["avg_chunk"] = benchmark::Counter(
      static_cast<double>(state.iterations() * data.size()) / static_cast<double>(chunks));
}
BENCHMARK(BM_ChunkerPushSettings)->Unit(benchmark::kMillisecond);

// The identity of a new chunk (SHA-512/256 of 64 KiB).
void BM_ChunkID64K(benchmark::State& state) {
  const auto& chunks = Chunks();
  size_t i = 0;
  for (auto _ : state) {
    Chunk c = NewChunk(chunks[i++ % chunks.size()]);
    benchmark::DoNotOptimize(c.ID());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkSize));
}
BENCHMARK(BM_ChunkID64K)->ThreadRange(1, 2)->UseRealTime();

// What a push worker does for each new chunk before the upload: identity, then storage form.
void BM_ChunkIDAndCompress64K(benchmark::State& state) {
  const auto& chunks = Chunks();
  const Converters converters = CompressedConverters();
  size_t i = 0;
  size_t stored = 0;
  for (auto _ : state) {
    Chunk c = NewChunk(chunks[i++ % chunks.size()]);
    benchmark::DoNotOptimize(c.ID());
    auto storage = converters.toStorage(*c.Data());
    if (!storage) {
      state.SkipWithError(storage.error().message().c_str());
      return;
    }
    stored += storage->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkSize));
  state.counters["ratio"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kChunkSize) / static_cast<double>(stored),
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ChunkIDAndCompress64K)->ThreadRange(1, 2)->UseRealTime();

// What a clone fetcher does for each chunk: decode the storage form and verify its identity.
void BM_VerifyFetched64K(benchmark::State& state) {
  const auto& chunks = Chunks();
  const Converters converters = CompressedConverters();
  std::vector<std::pair<ChunkID, SharedBytes>> stored;
  for (const auto& plain : chunks) {
    stored.emplace_back(Digest.Sum(plain.span()), *converters.toStorage(plain));
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& [id, storage] = stored[i++ % stored.size()];
    auto c = NewChunkFromStorage(id, storage, converters, false);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(c->Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkSize));
}
BENCHMARK(BM_VerifyFetched64K)->ThreadRange(1, 2)->UseRealTime();

}  // namespace
}  // namespace qel::castore

BENCHMARK_MAIN();
