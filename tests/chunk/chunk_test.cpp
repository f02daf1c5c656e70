/*
 * Checks how a chunk ties its plain bytes, its stored form and its ID together. A chunk is made
 * either from plain bytes, whose digest becomes the ID, or from storage bytes with a claimed ID,
 * where converters lead back to the plain bytes. The last argument of NewChunkFromStorage chooses
 * between checking that ID at once and putting off decoding until Data is called. A converter that
 * counts its decodes makes the moment of decoding visible.
 */
#include "qel/castore/chunk/chunk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/digest.hpp"

namespace qel::castore {
namespace {

SharedBytes Text(const std::string& s) { return SharedBytes(Bytes(s.begin(), s.end())); }

std::string AsString(const SharedBytes& b) { return std::string(b.span().begin(), b.span().end()); }

ChunkID IDOf(const std::string& s) {
  return Digest.Sum(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Passes bytes through unchanged and counts how often it decodes.
class CountingConverter : public Converter {
 public:
  // The counter is held by reference, so it must outlive the converter and any chunk that may
  // still decode through it. Keeping it outside also lets the const fromStorage change it.
  explicit CountingConverter(std::atomic<int>& decodes) : decodes_(decodes) {}
  Result<SharedBytes> toStorage(const SharedBytes& b) const override { return b; }
  Result<SharedBytes> fromStorage(const SharedBytes& b) const override {
    ++decodes_;
    return b;
  }

 private:
  std::atomic<int>& decodes_;
};

const char kPlain[] = "the plain bytes of a chunk, repeated: the plain bytes of a chunk";

TEST(ChunkTest, NewChunkSharesItsBytesAndHashesThem) {
  const SharedBytes plain = Text(kPlain);
  Chunk c = NewChunk(plain);
  auto data = c.Data();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->data(), plain.data()) << "shared, not copied";
  EXPECT_EQ(c.ID(), IDOf(kPlain));
  EXPECT_EQ(NewChunk(Text("abc")).ID().String(),
            "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

TEST(ChunkTest, ChunkWithoutBytesHasNoDataAndAZeroID) {
  // Empty bytes count as no data, so the ID stays all zero instead of becoming the digest of an
  // empty input.
  Chunk empty = NewChunk(SharedBytes());
  auto data = empty.Data();
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), "no data in chunk");
  EXPECT_EQ(empty.ID(), ChunkID{});
  Chunk defaulted;
  EXPECT_FALSE(defaulted.Data().has_value());
}

TEST(ChunkTest, VerifiedFetchDecodesOnceAndKeepsThePlainBytes) {
  std::atomic<int> decodes = 0;
  const Converters counting{std::make_shared<CountingConverter>(decodes)};
  auto c = NewChunkFromStorage(IDOf(kPlain), Text(kPlain), counting, false);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Checking the ID needs the plain bytes, so the single decode has already happened before Data
  // is first called.
  EXPECT_EQ(decodes, 1);
  for (int i = 0; i < 2; ++i) {
    auto data = c->Data();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(AsString(*data), kPlain);
  }
  EXPECT_EQ(c->ID(), IDOf(kPlain));
  // Still 1 after two Data calls and one ID call: the bytes decoded for the check were kept.
  EXPECT_EQ(decodes, 1);
}

TEST(ChunkTest, FetchedChunkIsCheckedAgainstItsID) {
  // sizeof counts the literal's terminating zero, so one is taken off to match the bytes of
  // Text(kPlain).
  const Bytes plain(kPlain, kPlain + sizeof kPlain - 1);
  const SharedBytes compressed = *Compress(plain);
  ChunkID wrong = IDOf(kPlain);
  // Flipping every bit of one byte guarantees an ID that differs from the real one.
  wrong.bytes[0] ^= 0xff;
  // A digest of 32 bytes prints as 64 hex digits. The cases that yield no plain bytes expect this
  // all-zero hash in the message, not the decoder's own error.
  const std::string zeros(64, '0');

  struct Case {
    const char* name;
    ChunkID id;
    SharedBytes storage;
    Converters converters;
    std::string error;  // empty: accepted
  };
  // An empty converter list leaves storage as it is, so Text(kPlain) is then already the plain
  // form. With the wrong ID decoding succeeds, and the message shows the real digest.
  const Case cases[] = {
      {"compressed, right id", IDOf(kPlain), compressed, CompressedConverters(), ""},
      {"uncompressed store, right id", IDOf(kPlain), Text(kPlain), Converters(), ""},
      {"wrong id", wrong, compressed, CompressedConverters(),
       "chunk id " + wrong.String() + " does not match its hash " + IDOf(kPlain).String()},
      {"plain bytes given to a compressed store", IDOf(kPlain), Text(kPlain),
       CompressedConverters(),
       "chunk id " + IDOf(kPlain).String() + " does not match its hash " + zeros},
      {"empty body", IDOf(kPlain), SharedBytes(), CompressedConverters(),
       "chunk id " + IDOf(kPlain).String() + " does not match its hash " + zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunk = NewChunkFromStorage(c.id, c.storage, c.converters, false);
    if (c.error.empty()) {
      ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
      EXPECT_EQ(AsString(*chunk->Data()), kPlain);
      EXPECT_EQ(chunk->ID(), c.id);
    } else {
      ASSERT_FALSE(chunk.has_value());
      EXPECT_EQ(chunk.error().kind(), ErrorKind::ChunkInvalid);
      EXPECT_EQ(chunk.error().message(), c.error);
      EXPECT_EQ(chunk.error().id(), c.id.bytes);
    }
  }
  // The literal form of the message, with both identities spelled out.
  ChunkID ones;
  ones.bytes.fill(0x11);
  auto bad = NewChunkFromStorage(ones, Text("abc"), Converters(), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "chunk id 1111111111111111111111111111111111111111111111111111111111111111 does not "
            "match its hash 53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

TEST(ChunkTest, SkipVerifyTrustsTheIDAndDecodesOnFirstUse) {
  std::atomic<int> decodes = 0;
  const Converters counting{std::make_shared<CountingConverter>(decodes)};
  ChunkID wrong;
  wrong.bytes.fill(0xab);

  auto trusted = NewChunkFromStorage(wrong, Text(kPlain), counting, true);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(decodes, 0);
  // Asking for the ID returns the claimed value, wrong as it is, and must not trigger a decode;
  // the count moves only with Data below.
  EXPECT_EQ(trusted->ID(), wrong);
  EXPECT_EQ(decodes, 0);
  EXPECT_EQ(AsString(*trusted->Data()), kPlain);
  EXPECT_EQ(decodes, 1);

  // Storage that does not decode is only noticed when the plain bytes are asked for, and the
  // decoder's error comes back each time.
  auto undecodable =
      NewChunkFromStorage(IDOf(kPlain), Text("not zstd at all"), CompressedConverters(), true);
  ASSERT_TRUE(undecodable.has_value());
  EXPECT_EQ(undecodable->ID(), IDOf(kPlain));
  for (int i = 0; i < 2; ++i) {
    auto data = undecodable->Data();
    ASSERT_FALSE(data.has_value());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(data.error().message().rfind("zstd: ", 0), 0u) << data.error().message();
  }
}

}  // namespace
}  // namespace qel::castore
