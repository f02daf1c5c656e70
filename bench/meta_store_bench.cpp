// The catalogue under the metadata traffic of many pushes and clones: threads that each reserve
// a new version, look it up by identifier, commit it and read the latest version, as a push and
// the clones after it do; then the same threads only read (latest version, a page of the version
// list); then the records of stored chunks a commit against a bucket checks. Run on SQLite (a file
// below QEL_BENCH_DIR, default /var/tmp: a real disk, since every commit is flushed) and, when
// QEL_BENCH_DATABASE_URL names a PostgreSQL database, on PostgreSQL through the connection pool a
// server uses.
//
//   meta_store_bench [threads] [versions per thread]      (default 16 and 200)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/pg_meta_store.hpp"
#include "server/sqlite_meta_store.hpp"

namespace {

namespace fs = std::filesystem;
using qel::server::MetaStore;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs `body(thread, i)` for i < n on each of `threads` threads; returns the wall time.
double RunThreads(int threads, int n, const std::function<bool(int, int)>& body,
                  std::atomic<int>& failures) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < n; ++i) {
        if (!body(t, i)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : pool) {
    th.join();
  }
  return Seconds(start);
}

void Measure(const char* name, MetaStore& store, int threads, int n) {
  std::atomic<int> failures{0};
  auto key = [](int t, int i) {
    // Repositories of this run only, so that a database used before serves again.
    return qel::server::VersionKey{
        qel::server::RepoName{"bench", "meta", fmt::format("p{}-t{}", ::getpid(), t)},
        std::to_string(i), "prod", "linux.amd64"};
  };
  double write = RunThreads(
      threads, n,
      [&](int t, int i) {
        std::string id = fmt::format("{:08x}{:08x}{:016x}", ::getpid(), t, i);
        auto reserved = store.Reserve(key(t, i), id, 1);
        auto found = store.FindById(id);
        auto committed = store.Commit(qel::server::CommitValues{id, "", "", 0, 2, ""});
        qel::server::VersionKey newest = key(t, 0);
        newest.version.clear();
        auto last = store.FindVersion(newest);
        return reserved && reserved->reserved && found && *found && committed && *committed &&
               last && *last && (*last)->id == id;
      },
      failures);
  double read = RunThreads(
      threads, n,
      [&](int t, int) {
        qel::server::VersionKey newest = key(t, 0);
        newest.version.clear();
        auto last = store.FindVersion(newest);
        qel::server::VersionQuery query{newest.name, "prod", "", true, 10, 0};
        auto page = store.ListVersions(query);
        return last && *last && page && page->items.size() == 10;
      },
      failures);
  double pushes = threads * n;
  std::printf(
      "%-10s %2d threads: %6.0f pushes/s (reserve, find, commit, latest: %.2f ms each), "
      "%6.0f clones/s (latest + a page of 10: %.2f ms each), %d failures\n",
      name, threads, pushes / write, write / n * 1000, pushes / read, read / n * 1000,
      failures.load());
}

// The records of stored chunks behind a commit against a bucket: a 1 GiB version has about
// 16,000 chunks, each recorded by its upload (one call each, from `threads` threads), then all
// of them checked by the commit in one call, which must take far less than the client's 2 s.
void MeasureChunkRecords(const char* name, MetaStore& store, int threads) {
  constexpr int kChunks = 16000;
  qel::server::VersionKey key{
      qel::server::RepoName{"bench", "chunks", fmt::format("p{}", ::getpid())}, "1", "prod",
      "linux.amd64"};
  if (!store.Reserve(key, fmt::format("{:032x}", ::getpid()), 1)) {
    std::printf("%-10s cannot reserve a version\n", name);
    return;
  }
  std::vector<std::string> hex(kChunks);
  for (int i = 0; i < kChunks; ++i) {
    hex[static_cast<size_t>(i)] = fmt::format("{:064x}", static_cast<uint64_t>(i) * 7919 + 1);
  }
  std::atomic<int> failures{0};
  const int each = kChunks / threads;
  double record = RunThreads(
      threads, each,
      [&](int t, int i) {
        return store.RecordChunks(key.name, {hex[static_cast<size_t>(t * each + i)]}).has_value();
      },
      failures);
  hex.resize(static_cast<size_t>(each * threads));
  double best = 1e9;
  size_t unrecorded = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto missing = store.UnrecordedChunks(key.name, hex);
    best = std::min(best, Seconds(start));
    if (!missing) {
      ++failures;
    } else {
      unrecorded = missing->size();
    }
  }
  std::printf(
      "%-10s %2d threads: %6.0f chunk records/s (%.2f ms each); commit check of %zu chunks: "
      "%.1f ms (best of 5), %zu unrecorded, %d failures\n",
      name, threads, static_cast<double>(hex.size()) / record, record / each * 1000, hex.size(),
      best * 1000, unrecorded, failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 16;
  int n = argc > 2 ? std::atoi(argv[2]) : 200;
  if (threads <= 0 || n < 10) {
    std::fprintf(stderr, "usage: meta_store_bench [threads] [versions per thread >= 10]\n");
    return 2;
  }
  const char* base = std::getenv("QEL_BENCH_DIR");
  fs::path dir = fs::path(base != nullptr ? base : "/var/tmp") /
                 ("qel-meta-bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto sqlite = qel::server::SqliteMetaStore::Open((dir / "meta.db").string());
    if (!sqlite) {
      std::fprintf(stderr, "%s\n", sqlite.error().message().c_str());
      return 1;
    }
    Measure("sqlite", **sqlite, threads, n);
    MeasureChunkRecords("sqlite", **sqlite, threads);
  }
  fs::remove_all(dir);
  if (const char* url = std::getenv("QEL_BENCH_DATABASE_URL")) {
    // A server's pool: as many connections as workers, at most 16.
    auto pg = qel::server::PgMetaStore::Open(url, 16);
    if (!pg) {
      std::fprintf(stderr, "%s\n", pg.error().message().c_str());
      return 1;
    }
    Measure("postgresql", **pg, threads, n);
    MeasureChunkRecords("postgresql", **pg, threads);
  } else {
    std::printf("postgresql: set QEL_BENCH_DATABASE_URL to measure it\n");
  }
  return 0;
}
