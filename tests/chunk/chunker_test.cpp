#include "qel/castore/chunk/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qel/castore/chunk/cut_search.hpp"
#include "qel/castore/chunk/digest.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

constexpr uint64_t kMin = 16384;
constexpr uint64_t kAvg = 65536;
constexpr uint64_t kMax = 262144;

// Hands out the stream in reads of at most `piece` bytes (0: as much as asked for), then fails
// with `fail_with` instead of reporting the end when that is set.
class PieceSource : public ByteSource {
 public:
  PieceSource(ByteSpan data, size_t piece, std::string fail_with = "")
      : data_(data), piece_(piece), fail_with_(std::move(fail_with)) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    if (pos_ == data_.size() && !fail_with_.empty()) {
      return Fail(fail_with_);
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (piece_ > 0) {
      n = std::min(n, piece_);
    }
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  ByteSpan data_;
  size_t piece_;
  std::string fail_with_;
  size_t pos_ = 0;
};

// Hands out reads of pseudo-random lengths between 1 and 70,000 bytes.
class IrregularSource : public ByteSource {
 public:
  explicit IrregularSource(ByteSpan data) : data_(data) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1} + rng_() % 70000});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  ByteSpan data_;
  size_t pos_ = 0;
  std::mt19937 rng_{7};
};

struct Piece {
  uint64_t start;
  SharedBytes data;
};

// Cuts the whole stream; the test fails on a read error or on non-contiguous offsets. Also
// checks that the end signal repeats with the stream's length as offset.
std::vector<Piece> CutAll(ByteSource& src, uint64_t min, uint64_t avg, uint64_t max) {
  std::vector<Piece> pieces;
  auto chunker = NewChunker(src, min, avg, max);
  EXPECT_TRUE(chunker.has_value()) << chunker.error().message();
  if (!chunker) {
    return pieces;
  }
  uint64_t expected_start = 0;
  for (;;) {
    ChunkerOutput out = chunker->Next();
    EXPECT_FALSE(out.error.has_value()) << out.error->message();
    EXPECT_EQ(out.start, expected_start);
    if (out.data.empty()) {
      break;
    }
    expected_start += out.data.size();
    pieces.push_back({out.start, out.data});
  }
  for (int i = 0; i < 2; ++i) {
    ChunkerOutput again = chunker->Next();
    EXPECT_TRUE(again.data.empty());
    EXPECT_FALSE(again.error.has_value());
    EXPECT_EQ(again.start, expected_start);
  }
  return pieces;
}

std::vector<size_t> Sizes(const std::vector<Piece>& pieces) {
  std::vector<size_t> sizes;
  for (const auto& p : pieces) {
    sizes.push_back(p.data.size());
  }
  return sizes;
}

// The stream of the shared known-answer vector: 3,000,000 xorshift bytes, 600,000 zeros, then
// 1,000,000 letters a-g from the same generator.
Bytes StreamCutsInput() {
  Bytes b;
  b.reserve(4600000);
  uint32_t x = 2463534242u;
  auto step = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < 3000000; ++i) {
    b.push_back(static_cast<uint8_t>(step() & 0xff));
  }
  b.insert(b.end(), 600000, 0);
  for (int i = 0; i < 1000000; ++i) {
    b.push_back(static_cast<uint8_t>('a' + step() % 7));
  }
  return b;
}

struct ExpectedCut {
  uint64_t start;
  size_t size;
  std::string id;
};

std::vector<ExpectedCut> ReadStreamCuts() {
  std::ifstream in(std::string(QEL_TEST_DATA_DIR) + "/stream-cuts.txt");
  EXPECT_TRUE(in.good());
  std::vector<ExpectedCut> cuts;
  ExpectedCut c;
  while (in >> c.start >> c.size >> c.id) {
    cuts.push_back(c);
  }
  return cuts;
}

TEST(ChunkerTest, NewChunkerChecksSizesInOrder) {
  struct Case {
    const char* name;
    uint64_t min, avg, max;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"min below window", 47, 48, 48, "min chunk size too small, must be over 48"},
      {"too small wins over other faults", 47, 10, 5, "min chunk size too small, must be over 48"},
      {"max below min", 100, 100, 99, "min chunk size must not be greater than max"},
      {"max below min wins over avg", 100, 50, 99, "min chunk size must not be greater than max"},
      {"avg below min", 100, 99, 200, "min chunk size must not be greater than avg"},
      {"max below avg", 100, 300, 200, "avg chunk size must not be greater than max"},
      {"avg without a usable divisor", 48, 9324557, 10000000, "avg chunk size too large"},
      {"window-sized everything", 48, 48, 48, nullptr},
      {"equal sizes", 1000, 1000, 1000, nullptr},
      {"push settings", kMin, kAvg, kMax, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanSource src({});
    auto chunker = NewChunker(src, c.min, c.avg, c.max);
    if (c.error == nullptr) {
      ASSERT_TRUE(chunker.has_value()) << chunker.error().message();
      EXPECT_EQ(chunker->Min(), c.min);
      EXPECT_EQ(chunker->Avg(), c.avg);
      EXPECT_EQ(chunker->Max(), c.max);
    } else {
      ASSERT_FALSE(chunker.has_value());
      EXPECT_EQ(chunker.error().message(), c.error);
    }
  }
}

TEST(ChunkerTest, DiscriminatorFromAvg) {
  struct Case {
    uint64_t avg;
    uint32_t want;
  };
  const Case cases[] = {
      {16384, 12318},  {65536, 49535}, {262144, 202440},
      {48, 36},        {9324557, 0},  // the divisor of the formula is no longer positive
      {UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.avg);
    EXPECT_EQ(discriminatorFromAvg(c.avg), c.want);
  }
}

TEST(ChunkerTest, CutTestAgreesWithModulo) {
  const uint32_t divisors[] = {1,      2,     3,          7,          48,         12318,     49535,
                               202440, 65536, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
  std::mt19937 rng(1);
  for (uint32_t d : divisors) {
    SCOPED_TRACE(d);
    const CutTest cut(d);
    std::vector<uint32_t> hashes = {0,      1,           d - 2u,     d - 1u,     d,
                                    d + 1u, 2u * d - 1u, 0xfffffffe, 0xffffffff, 0x9e489e48};
    for (int i = 0; i < 20000; ++i) {
      hashes.push_back(static_cast<uint32_t>(rng()));
      // Values just below multiples of d are the ones that cut.
      hashes.push_back(static_cast<uint32_t>(rng() % (uint64_t{0xffffffff} / d + 1)) * d - 1u);
    }
    for (uint32_t h : hashes) {
      ASSERT_EQ(cut.IsCut(h), h % d == d - 1) << "h=" << h;
    }
    if (!cut_search::VectorSupported()) {
      continue;
    }
    // The vector test, sixteen hashes at a time; the edge values sit in the first group.
    hashes.resize(hashes.size() / 16 * 16);
    for (size_t i = 0; i < hashes.size(); i += 16) {
      uint32_t group[16];
      std::copy_n(hashes.begin() + static_cast<std::ptrdiff_t>(i), 16, group);
      const uint16_t mask = cut_search::VectorCutMask(group, cut);
      for (size_t k = 0; k < 16; ++k) {
        ASSERT_EQ((mask >> k) & 1, group[k] % d == d - 1 ? 1 : 0) << "h=" << group[k];
      }
    }
  }
}

// The vector search against the byte-by-byte one, on the same bytes: chunks of every length
// class (cut within the first block, in a partial last block, at the limit, min == max, a limit
// at or below min) and bytes whose hashes do or do not cut often.
TEST(ChunkerTest, VectorSearchAgreesWithScalarSearch) {
  if (!cut_search::VectorSupported()) {
    GTEST_SKIP() << "this processor lacks AVX-512 VBMI";
  }
  std::mt19937 rng(13);
  Bytes bytes(1 << 20);
  for (size_t i = 0; i < bytes.size();) {
    // Runs of random bytes, of one byte value, and of a small alphabet.
    const size_t run = std::min<size_t>(bytes.size() - i, 1 + rng() % 5000);
    const uint32_t kind = rng() % 3;
    const auto fill = static_cast<uint8_t>(rng());
    for (size_t k = 0; k < run; ++k, ++i) {
      bytes[i] = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? fill : "ab"[rng() % 2];
    }
  }
  struct Case {
    size_t min, avg;
  };
  const Case cases[] = {{48, 48}, {48, 64}, {64, 256}, {100, 1000}, {1000, 1000}, {kMin, kAvg}};
  for (const Case& c : cases) {
    const CutTest cut(discriminatorFromAvg(c.avg));
    size_t hash_cuts = 0;
    for (int i = 0; i < 3000; ++i) {
      const size_t start = rng() % (bytes.size() - c.min - 1);
      // Limits from below min to past the usual chunk, with every remainder modulo 64.
      const size_t room = bytes.size() - start;
      const size_t limit = std::min(room, c.min - 2 + rng() % (c.avg * 4 + 130));
      if (std::max(limit, c.min + 1) > room) {
        continue;
      }
      const uint8_t* p = bytes.data() + start;
      const size_t want = cut_search::Scalar(p, c.min, limit, cut);
      ASSERT_EQ(cut_search::Vector(p, c.min, limit, cut), want)
          << c.min << "/" << c.avg << " at " << start << " limit " << limit;
      hash_cuts += want < std::max(limit, c.min + 1) ? 1 : 0;
    }
    // Both kinds of end occurred.
    EXPECT_GT(hash_cuts, 100u) << c.min << "/" << c.avg;
    EXPECT_LT(hash_cuts, 2900u) << c.min << "/" << c.avg;
  }
}

TEST(ChunkerTest, KnownStreamsWithPushSettings) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<size_t> sizes;
  };
  Bytes noise(kMin + 1);
  std::mt19937 rng(3);
  for (auto& b : noise) {
    b = static_cast<uint8_t>(rng());
  }
  const Case cases[] = {
      {"empty stream", {}, {}},
      {"shorter than min", Bytes(100, 'x'), {100}},
      {"exactly min", Bytes(kMin, 'x'), {kMin}},
      {"min plus one", noise, {kMin + 1}},
      // 48 zero bytes hash to 0x9e489e48, which never passes the cut test for 49,535.
      {"a million zeros", Bytes(1000000, 0), {262144, 262144, 262144, 213568}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource src(c.data, 0);
    auto pieces = CutAll(src, kMin, kAvg, kMax);
    EXPECT_EQ(Sizes(pieces), c.sizes);
  }
}

TEST(ChunkerTest, StreamCutsVectorWhateverTheReadSizes) {
  const Bytes stream = StreamCutsInput();
  const auto expected = ReadStreamCuts();
  ASSERT_EQ(expected.size(), 64u);

  struct Case {
    const char* name;
    std::unique_ptr<ByteSource> src;
  };
  Case cases[] = {
      {"one piece", std::make_unique<PieceSource>(stream, 0)},
      {"one byte per read", std::make_unique<PieceSource>(stream, 1)},
      {"irregular reads", std::make_unique<IrregularSource>(stream)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = CutAll(*c.src, kMin, kAvg, kMax);
    ASSERT_EQ(pieces.size(), expected.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pieces[i].start, expected[i].start);
      EXPECT_EQ(pieces[i].data.size(), expected[i].size);
      EXPECT_EQ(Digest.Sum(pieces[i].data.span()).String(), expected[i].id);
    }
  }
}

// The cut rule written as plainly as possible: the whole stream in memory, a circular window
// updated byte by byte and a real modulo. The chunker must agree with it for any settings.
std::vector<size_t> ReferenceCuts(const Bytes& s, uint64_t min, uint64_t avg, uint64_t max) {
  const uint32_t d = discriminatorFromAvg(avg);
  std::vector<size_t> sizes;
  size_t start = 0;
  while (start < s.size()) {
    const size_t left = s.size() - start;
    if (left <= min) {
      sizes.push_back(left);
      break;
    }
    uint8_t window[48];
    size_t idx = 0;
    uint32_t h = 0;
    for (size_t i = 0; i < 48; ++i) {
      window[i] = s[start + min - 48 + i];
      h ^= std::rotl(hashTable[window[i]], static_cast<int>(47 - i));
    }
    const size_t limit = std::min<size_t>(left, max);
    size_t pos = min;
    for (;;) {
      const uint8_t in = s[start + pos];
      const uint8_t out = window[idx];
      window[idx] = in;
      idx = (idx + 1) % 48;
      h = std::rotl(h, 1) ^ std::rotl(hashTable[out], 16) ^ hashTable[in];
      ++pos;
      if (pos >= limit || h % d == d - 1) {
        break;
      }
    }
    sizes.push_back(pos);
    start += pos;
  }
  return sizes;
}

TEST(ChunkerTest, AgreesWithPlainCutRuleAndKeepsChunksValidAcrossRefills) {
  // Random bytes with runs of few distinct values, some longer than the largest max, so that
  // both hash cuts and size cuts occur; settings small enough that the buffer is refilled many
  // times.
  Bytes stream;
  std::mt19937 rng(11);
  while (stream.size() < 2000000) {
    const bool long_run = rng() % 16 == 0;
    const size_t run = long_run ? 270000 + rng() % 100000 : 1 + rng() % 20000;
    const uint32_t alphabet = long_run ? 1 : (rng() % 4 == 0) ? 1 + rng() % 3 : 256;
    for (size_t i = 0; i < run; ++i) {
      stream.push_back(static_cast<uint8_t>(rng() % alphabet));
    }
  }
  struct Case {
    uint64_t min, avg, max;
  };
  const Case cases[] = {
      {48, 48, 48},       {48, 64, 128},        {64, 256, 1024},    {100, 1000, 5000},
      {1000, 1000, 1500}, {4096, 16384, 65536}, {kMin, kAvg, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << "/" << c.avg << "/" << c.max);
    IrregularSource src(stream);
    // Every chunk is held until the end: refills must not have touched bytes already handed out.
    auto pieces = CutAll(src, c.min, c.avg, c.max);
    const auto sizes = Sizes(pieces);
    EXPECT_EQ(sizes, ReferenceCuts(stream, c.min, c.avg, c.max));
    if (c.min < c.max) {
      // The stream exercises both kinds of cut.
      EXPECT_GT(std::count(sizes.begin(), sizes.end(), c.max), 0);
      EXPECT_GT(std::count_if(sizes.begin(), sizes.end(), [&](size_t n) { return n < c.max; }), 1);
    }
    Bytes joined;
    for (const auto& p : pieces) {
      joined.insert(joined.end(), p.data.span().begin(), p.data.span().end());
    }
    EXPECT_TRUE(joined == stream);
  }
}

// Buffers come back to the chunker once every chunk cut from them is dropped; one still held
// anywhere must keep its bytes however many refills later, while the others are reused.
TEST(ChunkerTest, ReusedBuffersNeverChangeChunksStillHeld) {
  Bytes stream(6000000);
  std::mt19937 rng(5);
  for (auto& b : stream) {
    b = static_cast<uint8_t>(rng());
  }
  struct Case {
    const char* name;
    size_t window;      // the most recent chunks held, as workers hold the chunks they store
    size_t keep_every;  // besides, every n-th chunk is held to the end (0: none)
  };
  const Case cases[] = {
      {"each dropped at once", 0, 0},
      {"a window of recent chunks held", 40, 0},
      {"a few held to the end", 0, 97},
      {"both", 40, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IrregularSource src(stream);
    auto chunker = NewChunker(src, 4096, 16384, 65536);
    ASSERT_TRUE(chunker.has_value());
    auto intact = [&](const ChunkerOutput& out) {
      return std::equal(out.data.span().begin(), out.data.span().end(),
                        stream.begin() + static_cast<std::ptrdiff_t>(out.start));
    };
    std::vector<ChunkerOutput> window;
    std::vector<ChunkerOutput> kept;
    uint64_t total = 0;
    for (size_t n = 0;; ++n) {
      ChunkerOutput out = chunker->Next();
      ASSERT_FALSE(out.error.has_value());
      if (out.data.empty()) {
        break;
      }
      ASSERT_TRUE(intact(out)) << "chunk at " << out.start;
      total += out.data.size();
      if (c.keep_every != 0 && n % c.keep_every == 0) {
        kept.push_back(out);
      }
      if (c.window != 0) {
        window.push_back(std::move(out));
        if (window.size() > c.window) {
          ASSERT_TRUE(intact(window.front())) << "chunk at " << window.front().start;
          window.erase(window.begin());
        }
      }
    }
    EXPECT_EQ(total, stream.size());
    for (const auto& out : window) {
      EXPECT_TRUE(intact(out)) << "chunk at " << out.start;
    }
    for (const auto& out : kept) {
      EXPECT_TRUE(intact(out)) << "chunk at " << out.start;
    }
  }
}

TEST(ChunkerTest, ReadErrorReturnsBufferedBytesWithTheError) {
  struct Case {
    const char* name;
    size_t delivered;  // bytes the source delivers before failing
    uint64_t min, avg, max;
    std::vector<size_t> sizes_before;  // chunks cut before the failing read
    size_t failed_size;                // the chunk returned with the error
  };
  const Case cases[] = {
      {"failure during the first read", 1000, kMin, kAvg, kMax, {}, 1000},
      {"buffered bytes beyond max", 950, 48, 64, 100, {}, 950},
      // With 48/48/48 every chunk is 49 bytes and the buffer holds 480. Nine chunks leave 39
      // bytes, fewer than max, so the next call refills: 30 more bytes arrive, then the failure.
      {"failure on a later refill",
       480 + 30,
       48,
       48,
       48,
       {49, 49, 49, 49, 49, 49, 49, 49, 49},
       39 + 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.delivered, 'q');
    PieceSource src(data, 0, "disk on fire");
    auto chunker = NewChunker(src, c.min, c.avg, c.max);
    ASSERT_TRUE(chunker.has_value());
    uint64_t offset = 0;
    for (size_t size : c.sizes_before) {
      ChunkerOutput out = chunker->Next();
      ASSERT_FALSE(out.error.has_value()) << out.error->message();
      EXPECT_EQ(out.data.size(), size);
      offset += out.data.size();
    }
    ChunkerOutput failed = chunker->Next();
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->message(), "disk on fire");
    EXPECT_EQ(failed.start, offset);
    EXPECT_EQ(failed.data.size(), c.failed_size);
    // The chunker advanced past the failed chunk; the source keeps failing.
    ChunkerOutput after = chunker->Next();
    ASSERT_TRUE(after.error.has_value());
    EXPECT_EQ(after.start, offset + c.failed_size);
    EXPECT_TRUE(after.data.empty());
  }
}

}  // namespace
}  // namespace qel::castore
