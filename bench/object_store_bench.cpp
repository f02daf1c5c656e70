// Storing many small objects: the pack-file object store qel-server uses against the
// one-file-per-object store of earlier versions, as a push drives them. Ten threads each look an
// object up (as every upload does first) and then publish it, 64 KiB of incompressible bytes under
// a chunk-shaped name, until 1 GiB is stored. Each engine runs in a child process of its own so
// that its CPU time (every thread, background ones included) and its peak memory are its alone.
//
//   object_store_bench [GiB] [engine...]      engines: packs files (default: both)
//
// Work files go below QEL_BENCH_DIR (default /var/tmp): a real disk, since flushing is what is
// measured. They are removed at the end.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/object_files.hpp"
#include "server/pack_object_store.hpp"

namespace {

namespace fs = std::filesystem;
using qel::ByteSpan;
using qel::Result;

constexpr int kThreads = 10;
constexpr size_t kObjectSize = 64 * 1024;

// The engine under test, reduced to what an upload does with it.
struct Engine {
  std::function<Result<bool>(const std::string&)> exists;
  std::function<Result<void>(const std::string&, ByteSpan)> publish;
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

long PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::atol(line.c_str() + 6) / 1024;
    }
  }
  return -1;
}

std::string Name(uint64_t n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%016llx%016llx%016llx%016llx",
                static_cast<unsigned long long>(n * 0x9E3779B97F4A7C15ull),
                static_cast<unsigned long long>(n), 0ull, 0ull);
  std::string h(hex);
  return "chunks/bench.store.objects/" + h.substr(0, 4) + "/" + h + ".cacnk";
}

int Run(const std::string& engine_name, const fs::path& dir, size_t objects) {
  std::unique_ptr<qel::server::ObjectStore> store;
  std::optional<qel::server::ObjectFiles> files;
  Engine engine;
  if (engine_name == "packs") {
    auto opened = qel::server::PackObjectStore::Open(dir / "objects");
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message().c_str());
      return 1;
    }
    store = std::move(*opened);
    engine.exists = [&](const std::string& n) { return store->Exists(n); };
    engine.publish = [&](const std::string& n, ByteSpan d) { return store->Publish(n, d); };
  } else {
    auto opened = qel::server::ObjectFiles::Open(dir);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message().c_str());
      return 1;
    }
    files.emplace(std::move(*opened));
    engine.exists = [&](const std::string& n) { return files->Exists(n); };
    engine.publish = [&](const std::string& n, ByteSpan d) { return files->Publish(n, d); };
  }
  // Incompressible bytes, made before the clock starts; each object is a different window.
  std::vector<uint8_t> pool(4 << 20);
  std::mt19937_64 rng(7);
  for (auto& b : pool) {
    b = static_cast<uint8_t>(rng());
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (size_t i; (i = next++) < objects && !failed;) {
          std::string name = Name(i);
          size_t offset = (i * 4099) % (pool.size() - kObjectSize);
          auto present = engine.exists(name);
          auto stored = present && !*present
                            ? engine.publish(name, ByteSpan(pool.data() + offset, kObjectSize))
                            : Result<void>();
          if (!present || !stored) {
            std::fprintf(stderr, "%s\n",
                         (!present ? present.error() : stored.error()).message().c_str());
            failed = true;
          }
        }
      });
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  double gb = static_cast<double>(objects * kObjectSize) / 1e9;
  std::printf(
      "%-8s %8zu objects %7.2f GB  wall %6.2f s (%6.2f s/GB)  CPU %6.2f s (%5.2f s/GB)  "
      "peak %5ld MiB\n",
      engine_name.c_str(), objects, gb, wall, wall / gb, cpu, cpu / gb, PeakMiB());
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::vector<std::string> engines;
  for (int i = 2; i < argc; ++i) {
    engines.emplace_back(argv[i]);
  }
  if (engines.empty()) {
    engines = {"packs", "files"};
  }
  const char* base = std::getenv("QEL_BENCH_DIR");
  fs::path root = fs::path(base != nullptr ? base : "/var/tmp") /
                  ("qel-object-store-bench-" + std::to_string(::getpid()));
  auto objects = static_cast<size_t>(gib * (1 << 30) / kObjectSize);
  std::printf("%d threads, objects of %zu bytes, in %s\n", kThreads, kObjectSize, root.c_str());
  std::fflush(stdout);
  int status = 0;
  for (const std::string& e : engines) {
    fs::path dir = root / e;
    fs::create_directories(dir);
    ::sync();  // the writes of the run before are not charged to this one
    pid_t child = ::fork();
    if (child == 0) {
      int rc = Run(e, dir, objects);
      std::fflush(stdout);
      std::_Exit(rc);
    }
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
      status = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
