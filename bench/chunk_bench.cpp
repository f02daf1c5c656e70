// Figures for the chunk path of a push and a clone: how fast the chunker cuts with the push
// settings (16384/65536/262144), how fast each way of finding a cut searches, what one 64 KiB chunk
// costs to identify, compress, verify and decompress, and what identifying a batch of chunks costs
// one by one against all at once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/converter.hpp"
#include "qel/castore/chunk/cut_search.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/chunk/digest_many.hpp"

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

enum class Search { kScalar, kVector };

// The cut search alone, over the same bytes already in memory, with the push settings: what the
// chunker spends apart from reading and handing out chunks.
void BM_CutSearch(benchmark::State& state, Search search) {
  if (search == Search::kVector && !cut_search::VectorSupported()) {
    state.SkipWithError("this processor lacks AVX-512 VBMI");
    return;
  }
  const Bytes& data = CuttingInput();
  const CutTest cut(discriminatorFromAvg(65536));
  size_t chunks = 0;
  for (auto _ : state) {
    for (size_t at = 0; data.size() - at > 16384;) {
      const size_t limit = std::min<size_t>(data.size() - at, 262144);
      at += search == Search::kVector ? cut_search::Vector(data.data() + at, 16384, limit, cut)
                                      : cut_search::Scalar(data.data() + at, 16384, limit, cut);
      ++chunks;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_CutSearch, scalar, Search::kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CutSearch, vector, Search::kVector)->Unit(benchmark::kMillisecond);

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

// How a batch of identities is computed: through Sum one at a time (OpenSSL), through SumMany, or
// straight through the vector code whatever the batch size (to find where it starts to pay).
enum class Hashing { kOneByOne, kSumMany, kVector };

void HashBatches(benchmark::State& state, const std::vector<std::vector<ByteSpan>>& batches,
                 Hashing how) {
  if (how == Hashing::kVector && !digest_many::VectorSupported()) {
    state.SkipWithError("this processor lacks AVX-512");
    return;
  }
  size_t bytes = 0;
  size_t i = 0;
  std::vector<ChunkID> ids;
  for (auto _ : state) {
    const std::vector<ByteSpan>& batch = batches[i++ % batches.size()];
    ids.resize(batch.size());
    switch (how) {
      case Hashing::kOneByOne:
        for (size_t k = 0; k < batch.size(); ++k) {
          ids[k] = Digest.Sum(batch[k]);
        }
        break;
      case Hashing::kSumMany:
        Digest.SumMany(batch, ids);
        break;
      case Hashing::kVector:
        digest_many::SumManyVector(batch, ids);
        break;
    }
    benchmark::DoNotOptimize(ids.data());
    benchmark::ClobberMemory();
    for (const ByteSpan& b : batch) {
      bytes += b.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Batches of state.range(0) distinct 64 KiB chunks.
void BM_HashBatch64K(benchmark::State& state, Hashing how) {
  const auto& chunks = Chunks();
  const size_t per_batch = static_cast<size_t>(state.range(0));
  std::vector<std::vector<ByteSpan>> batches;
  for (size_t at = 0; at + per_batch <= chunks.size(); at += per_batch) {
    auto& batch = batches.emplace_back();
    for (size_t k = at; k < at + per_batch; ++k) {
      batch.push_back(chunks[k].span());
    }
  }
  HashBatches(state, batches, how);
}
// The batch sizes compared: the small ones show where batching starts to pay.
void BatchSizes(benchmark::internal::Benchmark* b) {
  for (int n : {1, 2, 3, 4, 8, 16}) {
    b->Arg(n);
  }
}
BENCHMARK_CAPTURE(BM_HashBatch64K, one_by_one, Hashing::kOneByOne)->Apply(BatchSizes);
BENCHMARK_CAPTURE(BM_HashBatch64K, sum_many, Hashing::kSumMany)->Apply(BatchSizes);
BENCHMARK_CAPTURE(BM_HashBatch64K, vector, Hashing::kVector)->Arg(1)->Arg(2)->Arg(3)->Arg(4);

// Batches of 16 consecutive chunks as the chunker cuts them with the push settings, so lengths
// spread between 16 and 256 KiB and the lanes finish unevenly.
void BM_HashBatchChunker16(benchmark::State& state, Hashing how) {
  static const Bytes data = RealisticBytes(size_t{32} << 20);
  static const std::vector<std::vector<ByteSpan>> batches = [] {
    std::vector<std::vector<ByteSpan>> out(1);
    SpanSource src(data);
    auto chunker = NewChunker(src, 16384, 65536, 262144);
    for (;;) {
      ChunkerOutput cut = chunker->Next();
      if (cut.data.empty()) {
        break;
      }
      if (out.back().size() == 16) {
        out.emplace_back();
      }
      // The chunker's views point into data, which outlives the batches.
      out.back().push_back(ByteSpan(data).subspan(cut.start, cut.data.size()));
    }
    if (out.back().size() < 16) {
      out.pop_back();
    }
    return out;
  }();
  HashBatches(state, batches, how);
}
BENCHMARK_CAPTURE(BM_HashBatchChunker16, one_by_one, Hashing::kOneByOne);
BENCHMARK_CAPTURE(BM_HashBatchChunker16, sum_many, Hashing::kSumMany);

// One long chunk and two short ones: the batch lasts as long as its longest input, which one
// vector lane hashes more slowly than OpenSSL does, so SumMany should go one by one here.
void BM_HashBatchOneLong(benchmark::State& state, Hashing how) {
  const auto& chunks = Chunks();
  const ByteSpan first = chunks[0].span();
  const std::vector<std::vector<ByteSpan>> batches = {
      {first, chunks[1].span().first(4096), chunks[2].span().first(4096)}};
  HashBatches(state, batches, how);
}
BENCHMARK_CAPTURE(BM_HashBatchOneLong, one_by_one, Hashing::kOneByOne);
BENCHMARK_CAPTURE(BM_HashBatchOneLong, sum_many, Hashing::kSumMany);
BENCHMARK_CAPTURE(BM_HashBatchOneLong, vector, Hashing::kVector);

}  // namespace
}  // namespace qel::castore

BENCHMARK_MAIN();
