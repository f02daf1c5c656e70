// Generates the trees the whole-command benchmark pushes and fetches.
//
//   qel_e2e_datagen gen <dir> <bytes>   a tree of about <bytes>: thousands of small text-like
//                                        files and a few large files, all compressible about
//                                        2.5 times with Zstandard
//   qel_e2e_datagen mutate <dir>         changes a few percent of a tree made by gen, in place
//
// Output is deterministic: the same arguments give the same bytes, so runs compare.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

constexpr std::array<std::string_view, 32> kWords = {
    "alpha ",  "bravo ",   "charlie ", "delta ", "echo ",    "foxtrot ",  "golf ",    "hotel ",
    "india ",  "juliett ", "kilo ",    "lima ",  "mike ",    "november ", "oscar ",   "papa ",
    "quebec ", "romeo ",   "sierra ",  "tango ", "uniform ", "victor ",   "whiskey ", "xray ",
    "yankee ", "zulu ",    "\n",       "0 ",     "1 ",       "= ",        "; ",       "{} ",
};

// Bytes that Zstandard at level 3 shrinks about 2.5 times: stretches of words from a small
// vocabulary with a random 16-byte record after every 56 bytes of them.
std::string Content(Rng& rng, size_t size) {
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    const size_t text_end = out.size() + 56;
    while (out.size() < text_end) {
      out += kWords[rng.Below(kWords.size())];
    }
    for (int i = 0; i < 2; ++i) {
      const uint64_t r = rng.Next();
      out.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
  }
  out.resize(size);
  return out;
}

void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void WriteAt(const std::string& path, const std::string& data, off_t offset, bool truncate) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) {
    Die(path);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n <= 0) {
      Die(path);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string SmallPath(const std::string& dir, int i) {
  return dir + "/small/d" + std::to_string(i / 200) + "/f" + std::to_string(i) + ".txt";
}

constexpr int kSmallFiles = 6000;
constexpr uint64_t kLargeFile = uint64_t{128} << 20;

int Generate(const std::string& dir, uint64_t total) {
  Rng rng(42);
  uint64_t written = 0;
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string path = SmallPath(dir, i);
    fs::create_directories(fs::path(path).parent_path());
    // 512 bytes to 64 KiB, smaller sizes more frequent.
    const size_t size = size_t{512} << rng.Below(8);
    const std::string data = Content(rng, size + rng.Below(size));
    WriteAt(path, data, 0, true);
    written += data.size();
  }
  fs::create_directories(dir + "/large");
  for (int i = 0; written < total; ++i) {
    const std::string path = dir + "/large/blob-" + std::to_string(i) + ".bin";
    const uint64_t size = std::min(kLargeFile, total - written);
    for (uint64_t off = 0; off < size; off += uint64_t{8} << 20) {
      const std::string data =
          Content(rng, static_cast<size_t>(std::min<uint64_t>(uint64_t{8} << 20, size - off)));
      WriteAt(path, data, static_cast<off_t>(off), off == 0);
    }
    written += size;
  }
  if (::symlink("small/d0/f0.txt", (dir + "/latest").c_str()) != 0) {
    Die(dir + "/latest");
  }
  return 0;
}

// About 3 % of the data: every 40th small file rewritten, ten removed and ten added, and in each
// large file two 1 MiB stretches overwritten in place.
int Mutate(const std::string& dir) {
  Rng rng(4242);
  for (int i = 0; i < kSmallFiles; i += 40) {
    const std::string path = SmallPath(dir, i);
    WriteAt(path, Content(rng, static_cast<size_t>(fs::file_size(path))), 0, true);
  }
  for (int i = 1; i < 200; i += 20) {
    fs::remove(SmallPath(dir, i));
    WriteAt(dir + "/small/new-" + std::to_string(i) + ".txt", Content(rng, 16384), 0, true);
  }
  for (const auto& e : fs::directory_iterator(dir + "/large")) {
    const uint64_t size = fs::file_size(e.path());
    for (int k = 0; k < 2 && size > (uint64_t{2} << 20); ++k) {
      const uint64_t off = rng.Below(size - (uint64_t{1} << 20));
      WriteAt(e.path().string(), Content(rng, size_t{1} << 20), static_cast<off_t>(off), false);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "gen") {
    return Generate(args[1], std::strtoull(args[2].c_str(), nullptr, 10));
  }
  if (args.size() == 2 && args[0] == "mutate") {
    return Mutate(args[1]);
  }
  std::fprintf(stderr, "usage: qel_e2e_datagen gen <dir> <bytes> | mutate <dir>\n");
  return 2;
}
