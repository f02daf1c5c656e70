// The index file: exact bytes, reading back, and every reader error.
#include "qel/castore/format/index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_builder.hpp"

#include "qel/castore/format/const.hpp"

namespace qel::castore {
namespace {

using testing::Cat;
using testing::Words;

// Pins the index file down to its bytes, then reads such files back and checks the message for
// each kind of bad input. Expected files are assembled word by word, while MakeIndex and Write
// produce the same files through the code under test, so the two can be compared. IDOf and IDBytes
// give one chunk id as a value and as raw bytes for these two sides. The last byte of an id
// differs from the rest, so an id that is shifted or reversed does not compare equal.
ChunkID IDOf(uint8_t fill) {
  ChunkID id;
  id.bytes.fill(fill);
  id.bytes[31] = static_cast<uint8_t>(fill + 1);
  return id;
}

Bytes IDBytes(uint8_t fill) {
  ChunkID id = IDOf(fill);
  return Bytes(id.bytes.begin(), id.bytes.end());
}

// The header record inside the index is left unset, since writing supplies those words. The limits
// match those in the expected bytes of the tests below.
Index MakeIndex(std::vector<IndexChunk> chunks, uint64_t max = 262144) {
  Index idx;
  idx.Index.FeatureFlags = 0xA000000000000000;
  idx.Index.ChunkSizeMin = 16384;
  idx.Index.ChunkSizeAvg = 65536;
  idx.Index.ChunkSizeMax = max;
  idx.Chunks = std::move(chunks);
  return idx;
}

Bytes Write(const Index& idx) {
  VectorSink sink;
  auto n = idx.WriteTo(sink);
  EXPECT_TRUE(n.has_value()) << n.error().message();
  if (n) {
    EXPECT_EQ(static_cast<size_t>(*n), sink.bytes().size());
  }
  return sink.Take();
}

TEST(IndexTest, EmptyIndexBytesAndReadBack) {
  // The file is a 48-byte header, a 16-byte table header and a 40-byte tail, 104 bytes in all. The
  // table's size word is the maximum value and not a real size. The real one stands in the tail:
  // 48 is where the table starts and 56 is its length, 16 + 40.
  Bytes expected = Words({48, CaFormatIndex, 0xA000000000000000, 16384, 65536, 262144,
                          0xFFFFFFFFFFFFFFFF, CaFormatTable, 0, 0, 48, 56, 0x4B4F050E5549ECD1});
  ASSERT_EQ(expected.size(), 104u);
  EXPECT_EQ(Write(MakeIndex({})), expected);

  SpanSource src(expected);
  auto idx = IndexFromReader(src);
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_TRUE(idx->Chunks.empty());
  EXPECT_EQ(idx->Length(), 0u);
  EXPECT_EQ(idx->Index.FeatureFlags, 0xA000000000000000u);
  EXPECT_EQ(idx->Index.ChunkSizeMin, 16384u);
  EXPECT_EQ(idx->Index.ChunkSizeAvg, 65536u);
  EXPECT_EQ(idx->Index.ChunkSizeMax, 262144u);
}

TEST(IndexTest, TwoChunkIndexBytesAndReadBack) {
  // Each item is an end offset followed by a 32-byte id. Sizes 100 and 50 become the offsets 100
  // and 150, and the table length grows to 16 + 2 * 40 + 40 = 136.
  Bytes expected =
      Cat({Words({48, CaFormatIndex, 0xA000000000000000, 16384, 65536, 262144, 0xFFFFFFFFFFFFFFFF,
                  CaFormatTable, 100}),
           IDBytes(1), Words({150}), IDBytes(2), Words({0, 0, 48, 136, 0x4B4F050E5549ECD1})});
  ASSERT_EQ(expected.size(), 184u);
  // Both chunks are far below the minimum of 16384 and still read back, so the minimum is carried
  // along but not enforced.
  Index idx = MakeIndex({{IDOf(1), 0, 100}, {IDOf(2), 100, 50}});
  EXPECT_EQ(Write(idx), expected);

  // Start is not consulted: gaps are written as contiguous chunks, and the in-memory header
  // words are replaced by the format's.
  Index gaps = MakeIndex({{IDOf(1), 7, 100}, {IDOf(2), 5000, 50}});
  gaps.Index.Header = FormatHeader{1, 2};
  EXPECT_EQ(Write(gaps), expected);

  SpanSource src(expected);
  auto back = IndexFromReader(src);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The file holds end offsets only, so each start and size is rebuilt from the previous offset:
  // 150 - 100 gives the second chunk's 50.
  EXPECT_EQ(back->Chunks, idx.Chunks);
  EXPECT_EQ(back->Length(), 150u);
}

TEST(IndexTest, ManyChunksRoundTrip) {
  std::vector<IndexChunk> chunks;
  uint64_t start = 0;
  for (uint8_t i = 0; i < 200; ++i) {
    // The largest size is 16384 + 199 * 977 = 210807, which stays under the maximum of 262144 that
    // the reader enforces.
    uint64_t size = 16384 + uint64_t{i} * 977;
    chunks.push_back({IDOf(i), start, size});
    start += size;
  }
  Index idx = MakeIndex(chunks);
  Bytes bytes = Write(idx);
  EXPECT_EQ(bytes.size(), 104u + 40 * 200);
  // Bytes after the tail are not part of the index.
  bytes.push_back(0x5a);
  SpanSource src(bytes);
  auto back = IndexFromReader(src);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Chunks, chunks);
  EXPECT_EQ(back->Length(), start);
}

// The length only sizes the room made for the chunks: one that is wrong either way reads the
// same index.
TEST(IndexTest, TheInputLengthChangesNothingRead) {
  std::vector<IndexChunk> chunks;
  uint64_t start = 0;
  for (uint8_t i = 0; i < 50; ++i) {
    chunks.push_back({IDOf(i), start, 20000});
    start += 20000;
  }
  const Bytes bytes = Write(MakeIndex(chunks));
  for (uint64_t length :
       {uint64_t{0}, uint64_t{bytes.size()}, uint64_t{104}, uint64_t{200}, uint64_t{1} << 20}) {
    SCOPED_TRACE(length);
    SpanSource src(bytes);
    auto back = IndexFromReader(src, length);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->Chunks, chunks);
  }
}

// The sink refuses its first write, and its message must come back unchanged, with no prefix
// added.
TEST(IndexTest, WriteErrorsAreReturned) {
  class Full : public ByteSink {
   public:
    Result<void> Write(ByteSpan) override { return Fail("no space left on device"); }
  } full;
  auto n = MakeIndex({{IDOf(1), 0, 100}}).WriteTo(full);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "no space left on device");
}

TEST(IndexTest, ReaderErrors) {
  // The maximum of 150 is small so that the chunk size cases can go one over it.
  const Bytes kHeader = Words({48, CaFormatIndex, 0xA000000000000000, 1, 2, 150});
  const Bytes kTable = Words({0xFFFFFFFFFFFFFFFF, CaFormatTable});
  // The length word 56 fits an empty table only, yet this tail also follows tables with chunks.
  // That works because the reader does not check the word, as the last test shows.
  const Bytes kTail = Words({0, 0, 48, 56, CaFormatTableTailMarker});
  // The prefix tells how far reading got: "reading index" for the first record, "reading chunk
  // table" for the second. A record that decodes but is of the wrong kind gets a message of its
  // own. Sizes are differences of unsigned offsets, so 251 - 100 = 151 exceeds the limit, and 50 -
  // 100 wraps to 18446744073709551566, which lets the same limit catch offsets that go backwards.
  struct Case {
    const char* name;
    Bytes input;
    std::string message;
  } cases[] = {
      {"empty input", {}, "input is not an index file"},
      {"archive stream",
       Words({64, CaFormatEntry, TarFeatureFlags, 040755, 0, 0, 0, 0, 40, CaFormatGoodbye, 64, 40,
              CaFormatGoodbyeTailMarker}),
       "input is not an index file"},
      {"table first", Cat({kTable, kTail}), "input is not an index file"},
      {"header cut off", Words({48, CaFormatIndex, 1}), "reading index: unexpected EOF"},
      {"unknown first record", Words({16, 5}), "reading index: unsupported header type 5"},
      {"header size below 16", Words({0, CaFormatIndex, CaFormatSHA512256, 1, 2, 3}),
       "reading index: invalid archive format : record size 0 out of range for type "
       "96824d9c7b129ff9"},
      {"flags without SHA-512/256", Words({48, CaFormatIndex, 0, 1, 2, 3}),
       "index file uses SHA256"},
      {"flags with everything else", Words({48, CaFormatIndex, ~CaFormatSHA512256, 1, 2, 3}),
       "index file uses SHA256"},
      {"header alone", kHeader, "index table not found in input"},
      {"header then another header", Cat({kHeader, kHeader}), "index table not found in input"},
      {"table of size 0", Cat({kHeader, Words({0, CaFormatTable}), kTail}),
       "reading chunk table: invalid archive format : expected size MAX_UINT64 in format table"},
      {"table without marker", Cat({kHeader, kTable, Words({0, 0, 48, 56, 0})}),
       "reading chunk table: invalid archive format : tail marker not found"},
      {"table cut off in an id", Cat({kHeader, kTable, Words({100}), Bytes(31, 1)}),
       "reading chunk table: unexpected EOF"},
      {"table cut off in the tail", Cat({kHeader, kTable, Words({0, 0, 48})}),
       "reading chunk table: unexpected EOF"},
      {"second record unknown", Cat({kHeader, Words({16, 6})}),
       "reading chunk table: unsupported header type 6"},
      {"chunk larger than the maximum",
       Cat({kHeader, kTable, Words({100}), IDBytes(1), Words({251}), IDBytes(2), kTail}),
       "chunk size 151 is larger than maximum 150"},
      {"offsets going backwards",
       Cat({kHeader, kTable, Words({100}), IDBytes(1), Words({50}), IDBytes(2), kTail}),
       "chunk size 18446744073709551566 is larger than maximum 150"},
      // The table is read whole before its chunks are judged.
      {"chunk larger than the maximum in a table without marker",
       Cat({kHeader, kTable, Words({251}), IDBytes(1), Words({0, 0, 48, 56, 0})}),
       "reading chunk table: invalid archive format : tail marker not found"},
      {"chunk larger than the maximum in a table cut off",
       Cat({kHeader, kTable, Words({251}), IDBytes(1), Words({300})}),
       "reading chunk table: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanSource src(c.input);
    auto idx = IndexFromReader(src);
    ASSERT_FALSE(idx.has_value()) << "read an index";
    EXPECT_EQ(idx.error().message(), c.message);
  }
}

TEST(IndexTest, TailWordsThreeAndFourAreNotChecked) {
  // The proper words would be 48 and 96; 7 and 9 are accepted in their place. The chunk is exactly
  // as large as the maximum, 100, which shows that the limit itself is allowed.
  Bytes input = Cat({Words({48, CaFormatIndex, CaFormatSHA512256, 1, 2, 100, 0xFFFFFFFFFFFFFFFF,
                            CaFormatTable, 100}),
                     IDBytes(3), Words({0, 0, 7, 9, CaFormatTableTailMarker})});
  SpanSource src(input);
  auto idx = IndexFromReader(src);
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  ASSERT_EQ(idx->Chunks.size(), 1u);
  EXPECT_EQ(idx->Chunks[0], (IndexChunk{IDOf(3), 0, 100}));
}

}  // namespace
}  // namespace qel::castore
