// qel-server under load. Starts the built qel-server as a child process on 127.0.0.1 with a
// fresh data directory (below QEL_BENCH_DIR, default /dev/shm, so the disk does not limit the
// figures), stores 256 chunks whose storage form is 64 KiB (incompressible plain bytes), then
// measures HEAD and GET of those chunks from 10 client threads, each with its own keep-alive
// connection. items_per_second is requests per second over wall time. At the end it prints the
// server's peak resident memory (VmHWM of the child).
//
//   server_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/digest.hpp"

extern char** environ;

namespace {

constexpr int kClients = 10;
constexpr size_t kChunks = 256;
constexpr size_t kChunkSize = 64 * 1024;

pid_t g_server = -1;
uint16_t g_port = 0;
std::vector<std::string> g_paths;

bool StartServer(const std::string& data_dir) {
  int out[2];
  if (::pipe(out) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The access log would cost the server a write per request to this terminal; keep it out of
  // the figures.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = QEL_SERVER_PROGRAM;
  std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--data", data_dir};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  int rc = posix_spawn(&g_server, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    return false;
  }
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  ::close(out[0]);
  g_port = static_cast<uint16_t>(std::atoi(line.c_str()));
  return g_port != 0;
}

bool Populate() {
  httplib::Client c("127.0.0.1", g_port);
  auto r = c.Put(
      "/meta/new_repo_version_id",
      R"({"name":"bench.server.chunks","version":"1","branch":"prod","system":"linux.amd64"})",
      "application/json");
  if (!r || r->status != 200) {
    return false;
  }
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < kChunks; ++i) {
    std::vector<uint8_t> plain(kChunkSize);
    for (auto& b : plain) {
      b = static_cast<uint8_t>(rng());
    }
    auto stored = qel::castore::Compress(plain);
    if (!stored) {
      return false;
    }
    std::string hex = qel::castore::Digest.Sum(plain).String();
    std::string path = "/chunk/bench.server.chunks/" + hex.substr(0, 4) + "/" + hex + ".cacnk";
    auto put = c.Put(path, reinterpret_cast<const char*>(stored->data()), stored->size(),
                     "application/octet-stream");
    if (!put || put->status != 200) {
      return false;
    }
    g_paths.push_back(path);
  }
  return true;
}

void Requests(benchmark::State& state, bool head) {
  httplib::Client c("127.0.0.1", g_port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  size_t i = static_cast<size_t>(state.thread_index()) * 17;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& path = g_paths[i++ % g_paths.size()];
    auto r = head ? c.Head(path) : c.Get(path);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes += static_cast<int64_t>(r->body.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void BM_ChunkHead(benchmark::State& state) { Requests(state, true); }
void BM_ChunkGet(benchmark::State& state) { Requests(state, false); }

BENCHMARK(BM_ChunkHead)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_ChunkGet)->Threads(kClients)->UseRealTime();

std::string PeakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return line;
    }
  }
  return "VmHWM: unknown";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* base = std::getenv("QEL_BENCH_DIR");
  std::filesystem::path dir = std::filesystem::path(base != nullptr ? base : "/dev/shm") /
                              ("qel-server-bench-" + std::to_string(::getpid()));
  int status = 1;
  if (!StartServer(dir.string())) {
    std::fprintf(stderr, "cannot start %s\n", QEL_SERVER_PROGRAM);
  } else if (!Populate()) {
    std::fprintf(stderr, "cannot store the benchmark chunks\n");
  } else {
    std::printf("%zu chunks of %zu bytes stored; %d concurrent clients\n", kChunks, kChunkSize,
                kClients);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("qel-server peak memory: %s\n", PeakMemory(g_server).c_str());
    status = 0;
  }
  if (g_server > 0) {
    ::kill(g_server, SIGTERM);
    ::waitpid(g_server, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  benchmark::Shutdown();
  return status;
}
