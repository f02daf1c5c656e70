/*
 * Tests compression to zstd frames, decompression under an output limit, and lists of converters
 * that apply such steps in order. Small builders produce the inputs: repeatable noise, frames with
 * and without a declared content size, and skippable frames, which the tables then join, cut short
 * or damage. Accepted inputs must give back the exact plain bytes, while refused ones must give a
 * known message or prefix. The converter tests use tags to make the order of steps visible, and
 * the last test runs both directions on several threads at once.
 */
#include "qel/castore/chunk/compress.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qel/castore/chunk/converter.hpp"

namespace qel::castore {
namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The standard fixes the output of mt19937, so a given seed yields the same bytes on each run and
// platform.
Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) {
    x = static_cast<uint8_t>(rng());
  }
  return b;
}

Bytes ToBytes(const SharedBytes& b) { return Bytes(b.span().begin(), b.span().end()); }

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and empty
// bytes let the caller carry on.
Bytes Compressed(const Bytes& plain) {
  auto c = Compress(plain);
  EXPECT_TRUE(c.has_value());
  return c ? ToBytes(*c) : Bytes{};
}

// One frame as a streaming compressor writes it when the size is not known in advance: no
// content size in the header.
Bytes StreamedFrame(const Bytes& plain) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // Ending the frame in the first call tells zstd the full input size, which it would then write
  // in the header. Clearing this flag keeps it out.
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0);
  // The bound covers the worst case, so one call can finish the frame. A return value of 0 below
  // confirms that nothing is left to flush.
  Bytes out(ZSTD_compressBound(plain.size()));
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{plain.data(), plain.size(), 0};
  size_t left = ZSTD_compressStream2(ctx.get(), &o, &i, ZSTD_e_end);
  EXPECT_EQ(left, 0u);
  out.resize(o.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

// A skippable frame carrying `payload`, which decoders ignore.
Bytes SkippableFrame(const std::string& payload) {
  // The magic number comes first, then the payload length in four bytes, lowest first: "meta"
  // gives 4, 0, 0, 0.
  Bytes out = {0x50, 0x2a, 0x4d, 0x18};
  const auto n = static_cast<uint32_t>(payload.size());
  for (int k = 0; k < 4; ++k) {
    out.push_back(static_cast<uint8_t>(n >> (8 * k)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(CompressTest, RoundTripsAndDeclaresTheContentSize) {
  struct Case {
    const char* name;
    Bytes plain;
  };
  const Case cases[] = {
      {"empty", {}},
      {"abc", Text("abc")},
      {"repetitive 64 KiB", Bytes(65536, 'z')},
      {"incompressible 300 KiB", Noise(300 * 1024, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes storage = Compressed(c.plain);
    EXPECT_EQ(ZSTD_getFrameContentSize(storage.data(), storage.size()), c.plain.size());
    // This call measures only the first frame, so a result equal to the whole size proves that no
    // second frame follows.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(storage.data(), storage.size()), storage.size())
        << "one frame";
    auto back = Decompress(storage);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(ToBytes(*back) == c.plain);
  }
}

TEST(CompressTest, DecompressAcceptsAnyValidFrameSequence) {
  const Bytes a = Text("first frame, ");
  const Bytes b = Noise(70000, 2);
  struct Case {
    const char* name;
    Bytes storage;
    Bytes plain;
  };
  const Case cases[] = {
      {"two frames", Concat({Compressed(a), Compressed(b)}), Concat({a, b})},
      {"no content size", StreamedFrame(b), b},
      {"declared and undeclared sizes mixed", Concat({Compressed(a), StreamedFrame(b)}),
       Concat({a, b})},
      {"skippable frames around data",
       Concat({SkippableFrame("meta"), Compressed(a), SkippableFrame("")}), a},
      {"frame of nothing", StreamedFrame({}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Decompress(c.storage);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_TRUE(ToBytes(*plain) == c.plain);
  }
}

TEST(CompressTest, DecompressRejectsInvalidData) {
  // Ten bytes less leave this frame incomplete. With "xyz" appended the frame itself still
  // decodes, so the error has to come from what follows it.
  const Bytes good = Compressed(Noise(5000, 3));
  struct Case {
    const char* name;
    Bytes storage;
  };
  const Case cases[] = {
      {"not zstd", Text("plain text, not a frame")},
      {"truncated", Bytes(good.begin(), good.end() - 10)},
      {"trailing garbage", Concat({good, Text("xyz")})},
      // A frame that declares 10 bytes of content but holds one raw block of 5.
      {"content shorter than declared",
       {0x28, 0xb5, 0x2f, 0xfd, 0x20, 10, 0x29, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Decompress(c.storage);
    ASSERT_FALSE(plain.has_value());
    // Only the prefix is pinned here, as the rest of the message may differ from case to case.
    EXPECT_EQ(plain.error().message().rfind("zstd: ", 0), 0u) << plain.error().message();
  }
  // No input at all is an error, unlike a frame with empty content, which decodes to zero bytes in
  // the test above.
  auto empty = Decompress({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "zstd: no frame in data");
}

TEST(CompressTest, DecompressRefusesOutputBeyondItsLimit) {
  const Bytes thousand = Bytes(1000, 'k');
  // A few kilobytes that claim, or would decode to, far more than the default limit.
  const Bytes bomb = Bytes((size_t{16} << 20) + 1, 0);
  struct Case {
    const char* name;
    Bytes storage;
    size_t limit;
    const char* error;  // nullptr: accepted
  };
  // The limit applies to the total output, not to each frame: two frames of 1000 bytes fit singly
  // under 1999 but add up to 2000. Sizes at the limit pass, and one byte more fails.
  const Case cases[] = {
      {"declared size at the limit", Compressed(thousand), 1000, nullptr},
      {"declared size over the limit", Compressed(thousand), 999,
       "decompressed data exceeds the limit of 999 bytes"},
      {"undeclared size at the limit", StreamedFrame(thousand), 1000, nullptr},
      {"undeclared size over the limit", StreamedFrame(thousand), 999,
       "decompressed data exceeds the limit of 999 bytes"},
      {"frames that add up to more than the limit",
       Concat({Compressed(thousand), StreamedFrame(thousand)}), 1999,
       "decompressed data exceeds the limit of 1999 bytes"},
      {"declared bomb", Compressed(bomb), kMaxDecompressedSize,
       "decompressed data exceeds the limit of 16777216 bytes"},
      {"undeclared bomb", StreamedFrame(bomb), kMaxDecompressedSize,
       "decompressed data exceeds the limit of 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs of one byte value shrink so far that even the 16 MiB inputs stay below 4096 bytes, so a
    // refusal cannot stem from the size of the input.
    ASSERT_LT(c.storage.size(), 4096u);
    auto plain = Decompress(c.storage, c.limit);
    if (c.error == nullptr) {
      ASSERT_TRUE(plain.has_value()) << plain.error().message();
      // The accepted cases decode to exactly as many bytes as their limit, so the limit doubles as
      // the expected size.
      EXPECT_EQ(plain->size(), c.limit);
    } else {
      ASSERT_FALSE(plain.has_value());
      EXPECT_EQ(plain.error().message(), c.error);
    }
  }
  // The default limit itself is accepted.
  auto at_limit = Decompress(StreamedFrame(Bytes(kMaxDecompressedSize, 0)));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->size(), kMaxDecompressedSize);
}

// Appends a tag on the way to storage and removes it on the way back, failing when the tag is
// not there; shows the order in which a list applies its converters.
class TagConverter : public Converter {
 public:
  explicit TagConverter(char tag) : tag_(tag) {}
  Result<SharedBytes> toStorage(const SharedBytes& b) const override {
    Bytes out = ToBytes(b);
    out.push_back(static_cast<uint8_t>(tag_));
    return SharedBytes(std::move(out));
  }
  Result<SharedBytes> fromStorage(const SharedBytes& b) const override {
    // The test for empty input must come first, because size() - 1 would wrap around for a size of
    // 0.
    if (b.empty() || b.data()[b.size() - 1] != static_cast<uint8_t>(tag_)) {
      return Errorf("missing tag {}", tag_);
    }
    return b.Sub(0, b.size() - 1);
  }

 private:
  char tag_;
};

TEST(ConvertersTest, ApplyInListOrderAndStopAtTheFirstFailure) {
  // Storing adds A and then B, so B ends up last and has to be removed first on the way back.
  const Converters tags{std::make_shared<TagConverter>('A'), std::make_shared<TagConverter>('B')};
  const SharedBytes plain(Text("data"));

  auto storage = tags.toStorage(plain);
  ASSERT_TRUE(storage.has_value());
  EXPECT_TRUE(ToBytes(*storage) == Text("dataAB"));
  auto back = tags.fromStorage(*storage);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(ToBytes(*back) == Text("data"));

  // fromStorage starts with the last converter: "dataBA" fails on B's missing tag.
  auto wrong_order = tags.fromStorage(SharedBytes(Text("dataBA")));
  ASSERT_FALSE(wrong_order.has_value());
  EXPECT_EQ(wrong_order.error().message(), "missing tag B");
}

TEST(ConvertersTest, CompressedAndEmptyListsRoundTrip) {
  // The 40000 equal bytes make the whole shrink even though the 30000 bytes of noise do not.
  const SharedBytes plain(Concat({Bytes(40000, 'r'), Noise(30000, 4)}));

  const Converters compressed = CompressedConverters();
  auto storage = compressed.toStorage(plain);
  ASSERT_TRUE(storage.has_value());
  EXPECT_LT(storage->size(), plain.size());
  auto back = compressed.fromStorage(*storage);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(ToBytes(*back) == ToBytes(plain));
  // The plain bytes start with a run of 'r', which is no frame header, so decoding them must fail.
  auto garbage = compressed.fromStorage(plain);
  EXPECT_FALSE(garbage.has_value());

  // An empty list hands the very same bytes back in both directions.
  const Converters none;
  auto same = none.toStorage(plain);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->data(), plain.data());
  EXPECT_EQ(same->size(), plain.size());
  auto same_back = none.fromStorage(plain);
  ASSERT_TRUE(same_back.has_value());
  EXPECT_EQ(same_back->data(), plain.data());
}

TEST(CompressTest, ConcurrentUseFromManyThreads) {
  // Each thread compresses and decompresses its own data with its own contexts; shared contexts
  // would corrupt one another's output.
  constexpr int kThreads = 4;
  // Filled before the first thread starts and only read afterwards, so the threads can hold
  // references into it without a lock.
  std::vector<Bytes> inputs;
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(
        Concat({Bytes(20000, static_cast<uint8_t>(t)), Noise(20000, static_cast<uint32_t>(t))}));
  }
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock or
  // atomic is needed.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while threads run. The
    // references stay valid because all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      const Bytes& in = inputs[static_cast<size_t>(t)];
      for (int i = 0; i < 200; ++i) {
        auto c = Compress(in);
        // A failed Compress is turned into a failed Result, so that errors in either direction and
        // wrong bytes are all counted by the one check below.
        auto d = c ? Decompress(c->span()) : Result<SharedBytes>(Fail("compress failed"));
        if (!d || ToBytes(*d) != in) {
          ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace qel::castore
