// What the machine can do for a push at best: the chunk identity (SHA-512/256) and the
// Zstandard compression that a push computes for every chunk, over the regular files of a tree
// cut into 64 KiB pieces (the push's average chunk size), on a given number of threads. Then the
// check that the server makes of every uploaded chunk and a clone of every fetched one:
// decompressing each piece and hashing the result.
//
//   qel_e2e_hashcompress <dir> [threads]
//
// prints "<MB/s of plain bytes> <compression ratio> <CPU seconds> <check CPU seconds>
// <reading CPU seconds> <chunking CPU seconds> <hashing CPU seconds, one piece at a time>
// <hashing CPU seconds, sixteen pieces at a time>".
//
// The files are read into memory first, so only the computation is timed.
//
// Then the rest of what a push must do for every byte on its own: reading the files (from the
// page cache, as the benchmark reads them) and cutting them into chunks with the push's chunk
// sizes on one thread, which is how a push cuts them. With these, the four together are the
// floor of a push's CPU time.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/remote/tarindex.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qel_e2e_hashcompress <dir> [threads]\n");
    return 2;
  }
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (e.is_regular_file() && !e.is_symlink()) {
      std::ifstream in(e.path(), std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  struct Piece {
    const uint8_t* data;
    size_t size;
  };
  constexpr size_t kPiece = 64 * 1024;
  std::vector<Piece> pieces;
  uint64_t total = 0;
  for (const std::string& f : files) {
    for (size_t off = 0; off < f.size(); off += kPiece) {
      pieces.push_back(
          {reinterpret_cast<const uint8_t*>(f.data()) + off, std::min(kPiece, f.size() - off)});
    }
    total += f.size();
  }

  auto cpu_seconds = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_start = cpu_seconds();
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> compressed{0};
  std::vector<std::optional<qel::SharedBytes>> stored(pieces.size());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      uint64_t mine = 0;
      for (size_t i = next++; i < pieces.size(); i = next++) {
        const qel::ByteSpan b(pieces[i].data, pieces[i].size);
        (void)qel::castore::Digest.Sum(b);
        auto c = qel::castore::Compress(b);
        if (!c) {
          std::fprintf(stderr, "%s\n", c.error().message().c_str());
          std::exit(1);
        }
        mine += c->size();
        stored[i] = std::move(*c);
      }
      compressed += mine;
    });
  }
  for (auto& t : pool) {
    t.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_mid = cpu_seconds();

  next = 0;
  pool.clear();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < pieces.size(); i = next++) {
        auto plain = qel::castore::Decompress(stored[i]->span(), kPiece);
        if (!plain || plain->size() != pieces[i].size) {
          std::fprintf(stderr, "piece %zu does not decompress to its bytes\n", i);
          std::exit(1);
        }
        (void)qel::castore::Digest.Sum(plain->span());
      }
    });
  }
  for (auto& t : pool) {
    t.join();
  }
  const double cpu_checked = cpu_seconds();

  // Reading every file once more through the system calls the archiver uses, in pieces as large
  // as its own.
  std::vector<char> buffer(size_t{4} << 20);
  for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!e.is_regular_file() || e.is_symlink()) {
      continue;
    }
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "open %s failed\n", e.path().c_str());
      std::exit(1);
    }
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  const double cpu_read = cpu_seconds();

  // The files one after the other as one stream, cut as a push cuts its archive.
  class FilesSource : public qel::ByteSource {
   public:
    explicit FilesSource(const std::vector<std::string>& files) : files_(files) {}
    qel::Result<size_t> Read(qel::MutableByteSpan buf) override {
      while (file_ < files_.size() && pos_ == files_[file_].size()) {
        ++file_;
        pos_ = 0;
      }
      if (file_ == files_.size()) {
        return size_t{0};
      }
      const size_t n = std::min(buf.size(), files_[file_].size() - pos_);
      std::memcpy(buf.data(), files_[file_].data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    const std::vector<std::string>& files_;
    size_t file_ = 0;
    size_t pos_ = 0;
  };
  FilesSource stream(files);
  auto chunker = qel::castore::NewChunker(stream, qel::castore::kTarIndexChunkSizeMin,
                                          qel::castore::kTarIndexChunkSizeAvg,
                                          qel::castore::kTarIndexChunkSizeMax);
  if (!chunker) {
    std::fprintf(stderr, "%s\n", chunker.error().message().c_str());
    return 1;
  }
  uint64_t cut = 0;
  for (;;) {
    qel::castore::ChunkerOutput out = chunker->Next();
    if (out.error || out.data.empty()) {
      break;
    }
    cut += out.data.size();
  }
  if (cut != total) {
    std::fprintf(stderr, "the chunker cut %llu of %llu bytes\n",
                 static_cast<unsigned long long>(cut), static_cast<unsigned long long>(total));
    return 1;
  }
  const double cpu_chunked = cpu_seconds();

  // Hashing alone, one piece at a time as above, then sixteen at a time as a push worker hashes
  // the chunks it cut: the difference is what batching takes off the floor.
  auto hash_all = [&](size_t batch) {
    next = 0;
    pool.clear();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, batch] {
        std::vector<qel::ByteSpan> spans;
        std::vector<qel::castore::ChunkID> ids;
        for (size_t i = next.fetch_add(batch); i < pieces.size(); i = next.fetch_add(batch)) {
          spans.clear();
          for (size_t k = i; k < std::min(i + batch, pieces.size()); ++k) {
            spans.emplace_back(pieces[k].data, pieces[k].size);
          }
          ids.resize(spans.size());
          if (batch == 1) {
            ids[0] = qel::castore::Digest.Sum(spans[0]);
          } else {
            qel::castore::Digest.SumMany(spans, ids);
          }
        }
      });
    }
    for (auto& t : pool) {
      t.join();
    }
  };
  hash_all(1);
  const double cpu_hashed = cpu_seconds();
  hash_all(16);
  const double cpu_hashed_many = cpu_seconds();

  std::printf("%.1f %.2f %.2f %.2f %.2f %.2f %.2f %.2f\n",
              static_cast<double>(total) / 1e6 / seconds,
              static_cast<double>(total) / static_cast<double>(compressed.load()),
              cpu_mid - cpu_start, cpu_checked - cpu_mid, cpu_read - cpu_checked,
              cpu_chunked - cpu_read, cpu_hashed - cpu_chunked, cpu_hashed_many - cpu_hashed);
  return 0;
}
