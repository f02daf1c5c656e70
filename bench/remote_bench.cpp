// Whole-transfer figures: a generated tree of QEL_BENCH_BYTES bytes (default 1 GiB, moderately
// compressible) is pushed (Tar -> pipe -> ChunkStream with 10 workers -> HTTP chunk store) to an
// in-process object server on 127.0.0.1 that keeps objects as files, and then extracted
// (UnTarIndex with 10 workers -> LocalFS). For comparison, the same data is hashed and compressed
// in 64 KiB pieces on one core, which is the work a push must do per byte. Each transfer reports
// its throughput and the process's peak resident memory during it (VmHWM, reset before each).
//
// With QEL_BENCH_SAMPLE=<file>, 64 MiB of the generated data are also written to <file>, for
// `zstd -b3 <file>` and a comparison with `openssl speed -evp sha512-256`.
//
// Trees and objects live below QEL_BENCH_DIR (default /dev/shm) so the disk does not limit the
// figures and file pages do not count as the process's memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "object_server.hpp"

#include "qel/base/concurrency/pipe.hpp"
#include "qel/base/core/context.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/tar.hpp"
#include "qel/castore/remote/chunkstorage.hpp"
#include "qel/castore/remote/remotehttp.hpp"
#include "qel/castore/remote/untarindex.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::castore;

constexpr int kWorkers = 10;
constexpr size_t kFileSize = size_t{64} << 20;

uint64_t TotalBytes() {
  const char* v = std::getenv("QEL_BENCH_BYTES");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : uint64_t{1} << 30;
}

// Data that zstd at its default level compresses about 2.5 times in 64 KiB pieces: 32-byte
// tokens, 60% of them copies of a recent token (at most 2 KiB back), the rest random.
class Generator {
 public:
  explicit Generator(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15u + 1) {}
  void Fill(uint8_t* out, size_t n) {
    size_t i = 0;
    while (i < n) {
      size_t len = std::min<size_t>(32, n - i);
      uint64_t r = Next();
      if (i >= 2048 && r % 10 < 6) {
        size_t back = 32 + (r >> 8) % (2048 - 32);
        for (size_t k = 0; k < len; ++k) {
          out[i + k] = out[i + k - back];
        }
      } else {
        for (size_t k = 0; k < len; k += 8) {
          uint64_t w = Next();
          for (size_t b = 0; b < 8 && k + b < len; ++b) {
            out[i + k + b] = static_cast<uint8_t>(w >> (8 * b));
          }
        }
      }
      i += len;
    }
  }

 private:
  uint64_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  uint64_t x_;
};

// The process's CPU time and context switches, all threads together (the in-process object
// server's included): on a shared machine these, not wall time, show what a change saves.
struct Usage {
  double cpu_s = 0;
  long voluntary = 0;
  long involuntary = 0;

  static Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return Usage{seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_nvcsw, ru.ru_nivcsw};
  }

  // Adds the figures since `start` to the benchmark's counters.
  static void Report(benchmark::State& state, const Usage& start) {
    Usage end = Now();
    state.counters["cpu_s"] = end.cpu_s - start.cpu_s;
    state.counters["vol_cs"] = static_cast<double>(end.voluntary - start.voluntary);
    state.counters["invol_cs"] = static_cast<double>(end.involuntary - start.involuntary);
  }
};

long ReadVmHWMKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

// Hands freed heap memory back to the system, then resets the peak resident size to the current
// one, so each transfer's peak is not inflated by what the previous one left in the allocator.
void ResetVmHWM() {
  malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct World {
  fs::path dir;
  fs::path src;
  std::unique_ptr<testing::ObjectServer> server;
  std::unique_ptr<RemoteHTTP> store;
  std::optional<Index> index;
  uint64_t bytes = 0;

  World() {
    const char* base = std::getenv("QEL_BENCH_DIR");
    dir = fs::path(base != nullptr ? base : "/dev/shm") /
          ("qel-remote-bench-" + std::to_string(getpid()));
    src = dir / "src";
    fs::create_directories(src);
    fs::create_directories(dir / "objects");
    std::vector<uint8_t> buf(kFileSize);
    uint64_t total = TotalBytes();
    for (int i = 0; bytes < total; ++i) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kFileSize, total - bytes));
      Generator(static_cast<uint64_t>(i) + 1).Fill(buf.data(), n);
      std::ofstream out(src / ("file" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      bytes += n;
    }
    server = std::make_unique<testing::ObjectServer>((dir / "objects").string());
    auto u = ParseURL(server->URL() + "/chunk/bench.x.y");
    StoreOptions opt;
    opt.ErrorRetry = 3;
    store = std::move(*NewRemoteHTTPStore(*u, opt));
  }
  ~World() { fs::remove_all(dir); }
};

World& TheWorld() {
  static World w;
  return w;
}

// Hashing and compressing the generated data in 64 KiB pieces on one core.
void BM_HashAndCompressOneCore(benchmark::State& state) {
  std::vector<uint8_t> data(size_t{64} << 20);
  Generator(1).Fill(data.data(), data.size());
  // The same bytes for the command-line tools (zstd -b3, openssl speed) to be run on.
  if (const char* sample = std::getenv("QEL_BENCH_SAMPLE"); sample != nullptr) {
    std::ofstream(sample, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  size_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (size_t off = 0; off < data.size(); off += 65536) {
      ByteSpan piece(data.data() + off, 65536);
      benchmark::DoNotOptimize(Digest.Sum(piece));
      auto c = Compress(piece);
      compressed += c->size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(compressed);
}
BENCHMARK(BM_HashAndCompressOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Push(benchmark::State& state) {
  World& w = TheWorld();
  long hwm = 0;
  const Usage start = Usage::Now();
  for (auto _ : state) {
    ResetVmHWM();
    auto [archive_reader, archive_writer] = Pipe();
    LocalFS tree(w.src.string(), LocalFSOptions{});
    Result<void> tar_result;
    std::thread archiver([&, wr = &archive_writer] {
      tar_result = Tar(Context(), *wr, tree);
      wr->Close();
    });
    auto chunker = NewChunker(archive_reader, 16 * 1024, 64 * 1024, 256 * 1024);
    auto idx = ChunkStream(Context(), *chunker, *w.store, kWorkers);
    archiver.join();
    if (!idx || !tar_result) {
      state.SkipWithError(idx ? tar_result.error().message().c_str()
                              : idx.error().message().c_str());
      return;
    }
    w.index = std::move(*idx);
    hwm = ReadVmHWMKiB();
  }
  Usage::Report(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(w.index->Length()));
  state.counters["VmHWM_MiB"] = static_cast<double>(hwm) / 1024.0;
  state.counters["chunks"] = static_cast<double>(w.index->Chunks.size());
  state.counters["connections"] = static_cast<double>(w.server->Connections());
}
BENCHMARK(BM_Push)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Only the fetching side of an extraction: kWorkers threads fetch and verify every chunk.
void BM_FetchOnly(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.index) {
    state.SkipWithError("nothing was pushed");
    return;
  }
  const Usage start = Usage::Now();
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back([&] {
        for (size_t k = next++; k < w.index->Chunks.size(); k = next++) {
          auto c = w.store->GetChunk(w.index->Chunks[k].ID);
          if (!c || !c->Data()) {
            failed = true;
          }
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    if (failed) {
      state.SkipWithError("a fetch failed");
      return;
    }
  }
  Usage::Report(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(w.index->Length()));
}
BENCHMARK(BM_FetchOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Extract(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.index) {
    state.SkipWithError("nothing was pushed");
    return;
  }
  long hwm = 0;
  for (auto _ : state) {
    fs::remove_all(w.dir / "out");
    ResetVmHWM();
    LocalFS out((w.dir / "out").string(), LocalFSOptions{});
    const Usage start = Usage::Now();
    auto res = UnTarIndex(Context(), out, *w.store, kWorkers, nullptr, *w.index);
    if (!res) {
      state.SkipWithError(res.error().message().c_str());
      return;
    }
    Usage::Report(state, start);
    hwm = ReadVmHWMKiB();
  }
  fs::remove_all(w.dir / "out");
  state.SetBytesProcessed(static_cast<int64_t>(w.index->Length()));
  state.counters["VmHWM_MiB"] = static_cast<double>(hwm) / 1024.0;
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
