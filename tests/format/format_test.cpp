// Record layouts, mode and time words, the goodbye hash and tree order, and the encoder.
#include "qel/castore/format/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "archive_builder.hpp"

#include "qel/castore/format/const.hpp"
#include "qel/castore/format/reader.hpp"
#include "qel/castore/format/sip.hpp"
#include "qel/castore/format/writer.hpp"

namespace qel::castore {
namespace {

using testing::Cat;
using testing::Str;
using testing::ToBytes;
using testing::Words;

// Checks single records and small directory trees against exact expected bytes, and the hash,
// mode, time and tree order helpers against fixed values. Encode writes one record into a memory
// sink and checks that the returned count equals the number of bytes received, so tests that go
// through it compare bytes and get the count checked as well. The record layout test also feeds
// the bytes to a decoder and encodes the result again, tying the two directions together. The
// failure test uses a sink and sources that give out early, and looks at both the message and how
// much was written before it.
Bytes Encode(const FormatRecord& record) {
  VectorSink sink;
  FormatEncoder enc(sink);
  auto n = enc.Encode(record);
  EXPECT_TRUE(n.has_value()) << n.error().message();
  if (n) {
    EXPECT_EQ(static_cast<size_t>(*n), sink.bytes().size());
  }
  return sink.Take();
}

// This passes the key explicitly, so a failure here points at the hash itself and not at the
// format's key. SipHash consumes eight-byte words, and lengths 0 to 63 cover every possible
// remainder in the last word.
TEST(SipHashTest, MatchesPublishedVectors) {
  // SipHash-2-4 with key 00 01 .. 0f over the messages 00, 00 01, ..., of length 0 to 63.
  const uint64_t kExpected[64] = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
      0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
      0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
      0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
      0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
      0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
      0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
      0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
      0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
      0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
      0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
      0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
      0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
      0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
      0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
      0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
  };
  Bytes msg;
  for (size_t len = 0; len < 64; ++len) {
    SCOPED_TRACE(len);
    // The key words are the key bytes read as little-endian: bytes 00 to 07 become
    // 0x0706050403020100.
    EXPECT_EQ(SipHash24(0x0706050403020100, 0x0f0e0d0c0b0a0908, msg), kExpected[len]);
    // The message grows only after its check, so kExpected[0] belongs to the empty message and
    // kExpected[3] to 00 01 02.
    msg.push_back(static_cast<uint8_t>(len));
  }
}

// The one-argument SipHash supplies the key itself. The value for "a" turns up again in the
// goodbye items expected further down.
TEST(SipHashTest, UsesTheFormatKey) {
  // Values of SipHash-2-4 under the key bytes b3 84 1d 0f 2b 44 74 85 c1 2e c2 d1 30 ed 36 27.
  struct Case {
    std::string name;
    uint64_t hash;
  } cases[] = {
      {"", 0xb64acab6ca921906},
      {"a", 0x51ba5a19e058c7ad},
      {"z_big", 0x6d95be48b48b2b72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SipHash(ToBytes(c.name)), c.hash);
  }
}

// Both kDevice and kCharDevice are needed for a character device. Type bits that form no known
// combination, such as kCharDevice alone or a pipe that is also a device, come out as a regular
// file (0100000) with the permissions kept.
TEST(ModeTest, FilemodeToStatMode) {
  struct Case {
    uint32_t mode;
    uint32_t stat;
  } cases[] = {
      {0644, 0100644},
      {NodeMode::kDir | 0755, 040755},
      {NodeMode::kSymlink | 0777, 0120777},
      {NodeMode::kDevice | 0660, 060660},
      {NodeMode::kDevice | NodeMode::kCharDevice | 0620, 020620},
      {NodeMode::kNamedPipe | 0644, 010644},
      {NodeMode::kSocket | 0755, 0140755},
      {NodeMode::kNamedPipe | NodeMode::kDevice | 0644, 0100644},
      {NodeMode::kCharDevice | 0644, 0100644},
      {NodeMode::kIrregular | 0600, 0100600},
      {NodeMode::kSetuid | NodeMode::kSetgid | NodeMode::kSticky | 0755, 0107755},
      {NodeMode::kDir | NodeMode::kSticky | 0700, 041700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(FilemodeToStatMode(NodeMode(c.mode)), c.stat);
  }
}

// The reverse direction ignores what it does not know: type 0170000 and a missing type both give a
// plain file mode, and a bit above the mode, here bit 40, is dropped.
TEST(ModeTest, StatModeToFilemode) {
  struct Case {
    uint64_t stat;
    uint32_t mode;
  } cases[] = {
      {0100644, 0644},
      {040755, NodeMode::kDir | 0755},
      {020620, NodeMode::kDevice | NodeMode::kCharDevice | 0620},
      {060600, NodeMode::kDevice | 0600},
      {010644, NodeMode::kNamedPipe | 0644},
      {0120777, NodeMode::kSymlink | 0777},
      {0140755, NodeMode::kSocket | 0755},
      {0170644, 0644},  // unknown type
      {0644, 0644},     // no type
      {0106755, NodeMode::kSetuid | NodeMode::kSetgid | 0755},
      {041777, NodeMode::kDir | NodeMode::kSticky | 0777},
      {(uint64_t{1} << 40) | 0100644, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(StatModeToFilemode(c.stat), NodeMode(c.mode));
  }
}

// The word is the signed count in two's complement. For "before 1970", -1001 s plus 999999877 ns
// is -1000000000123 ns, which is 0xffffff172b5aef85 as an unsigned word. The nanosecond argument
// may itself be negative, as the last case shows.
TEST(TimeTest, WordsAreSignedNanosecondsSinceTheEpoch) {
  struct Case {
    const char* name;
    Time time;
    uint64_t word;
  } cases[] = {
      {"epoch", TimeFromUnix(0, 0), 0},
      {"2023", TimeFromUnix(1700000000, 123456789), 0x17979cfe3d85cd15},
      {"before 1970", TimeFromUnix(-1001, 999999877), 0xffffff172b5aef85},
      {"one ns before the epoch", TimeFromUnix(0, -1), 0xffffffffffffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeToWord(c.time), c.word);
    EXPECT_EQ(TimeFromWord(c.word), c.time);
  }
}

// Every record kind: its exact bytes, and the same bytes after decoding and encoding again.
TEST(EncoderTest, RecordLayouts) {
  // No header is set here, yet the expected bytes begin with 64 and CaFormatEntry. The size is
  // eight words of eight bytes.
  FormatEntry entry;
  entry.FeatureFlags = TarFeatureFlags;
  entry.Mode = NodeMode(NodeMode::kSetuid | 0755);
  entry.Flags = 0;
  // A negative id must survive as a two's complement word: -2 is written as 0xfffffffffffffffe.
  entry.UID = -2;
  entry.GID = 7;
  entry.MTime = TimeFromUnix(-1001, 999999877);

  FormatGoodbye goodbye;
  // The size is the 16-byte header plus 24 bytes for each of the two items. The second item is the
  // tail, recognised by its marker in the hash position.
  goodbye.Header.Size = 64;
  goodbye.Items = {{103, 103, 0x51ba5a19e058c7ad}, {167, 64, CaFormatGoodbyeTailMarker}};

  // Sizes count the 16-byte header and the zero byte that ends a string, so "root" gives 16 + 4 +
  // 1 = 21. An xattr holds name and value, each with its own zero byte, hence 22 for "user" with
  // an empty value. The fcaps bytes may contain zeros and get no terminator: 16 + 3 = 19.
  struct Case {
    const char* name;
    FormatRecord record;
    Bytes bytes;
  } cases[] = {
      {"entry", entry,
       Words({64, CaFormatEntry, 0xB000000010001F22, 0104755, 0, 0xfffffffffffffffe, 7,
              0xffffff172b5aef85})},
      {"user", FormatUser{{21, CaFormatUser}, "root"},
       Cat({Words({21, CaFormatUser}), Str("root")})},
      {"group", FormatGroup{{20, CaFormatGroup}, "adm"},
       Cat({Words({20, CaFormatGroup}), Str("adm")})},
      {"xattr", testing::XAttr("user.k", "v1"),
       Cat({Words({26, CaFormatXAttr}), ToBytes(std::string("user.k\0v1\0", 10))})},
      {"xattr with empty value", testing::XAttr("user", ""),
       Cat({Words({22, CaFormatXAttr}), ToBytes(std::string("user\0\0", 6))})},
      {"acl user", FormatACLUser{{36, CaFormatACLUser}, 7, 6, "bob"},
       Cat({Words({36, CaFormatACLUser, 7, 6}), Str("bob")})},
      {"acl group", FormatACLGroup{{33, CaFormatACLGroup}, 9, 4, ""},
       Cat({Words({33, CaFormatACLGroup, 9, 4}), Str("")})},
      {"acl group obj", FormatACLGroupObj{{24, CaFormatACLGroupObj}, 5},
       Words({24, CaFormatACLGroupObj, 5})},
      {"acl default", FormatACLDefault{{48, CaFormatACLDefault}, 1, 2, 3, 4},
       Words({48, CaFormatACLDefault, 1, 2, 3, 4})},
      {"fcaps", FormatFCaps{{19, CaFormatFCaps}, std::string("\x01\x00\x02", 3)},
       Cat({Words({19, CaFormatFCaps}), Bytes{1, 0, 2}})},
      {"selinux", FormatSELinux{{20, CaFormatSELinux}, "a_t"},
       Cat({Words({20, CaFormatSELinux}), Str("a_t")})},
      {"symlink", testing::SymlinkRecord("../x"), Cat({Words({21, CaFormatSymlink}), Str("../x")})},
      {"device", testing::DeviceRecord(1, 3), Words({32, CaFormatDevice, 1, 3})},
      {"filename", testing::Filename("a"), Cat({Words({18, CaFormatFilename}), Str("a")})},
      {"goodbye", goodbye,
       Words({64, CaFormatGoodbye, 103, 103, 0x51ba5a19e058c7ad, 167, 64, 0x57446FA533702943})},
      {"index", FormatIndex{{48, CaFormatIndex}, 1, 2, 3, 4},
       Words({48, CaFormatIndex, 1, 2, 3, 4})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.record), c.bytes);

    SpanSource src(c.bytes);
    FormatDecoder dec(src);
    auto decoded = dec.Next();
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    ASSERT_TRUE(decoded->has_value());
    // Equal indexes mean the decoder chose the same record type. The comparison after it would not
    // state that directly.
    EXPECT_EQ((*decoded)->index(), c.record.index());
    EXPECT_EQ(Encode(**decoded), c.bytes);
    // Asking again after the only record must give a success holding no record, which is how the
    // decoder reports a proper end of input as opposed to an error.
    auto end = dec.Next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(EncoderTest, PayloadCopiesItsSource) {
  testing::TextSource data("hello");
  EXPECT_EQ(Encode(testing::Payload(data, 5)),
            Cat({Words({21, CaFormatPayload}), ToBytes("hello")}));
}

TEST(EncoderTest, EmptyDirectoryArchive) {
  testing::TestNode root = testing::Dir(".", {});
  root.mtime = TimeFromUnix(1700000000, 123456789);
  // With no children the goodbye record holds only its tail: 16 + 24 = 40 bytes. The tail gives
  // the distance back to the start of the directory's entry, 64, then the record's own size.
  EXPECT_EQ(testing::EncodeTree(root),
            Words({64, CaFormatEntry, TarFeatureFlags, 040755, 0, 1000, 1000, 0x17979cfe3d85cd15,
                   40, CaFormatGoodbye, 64, 40, 0x57446FA533702943}));
}

TEST(EncoderTest, EmptyDirectoryWithAttributeCountsItInTheTail) {
  testing::TestNode root = testing::Dir(".", {});
  root.xattrs["user.a"] = "1";
  // The distance in the tail covers the attribute too: 64 + 25 = 89. The literal is split after
  // the first zero because "\01" in one piece would be read as a single octal escape.
  EXPECT_EQ(testing::EncodeTree(root),
            Cat({Words({64, CaFormatEntry, TarFeatureFlags, 040755, 0, 1000, 1000, 0}),
                 Words({25, CaFormatXAttr}),
                 ToBytes(std::string("user.a\0"
                                     "1\0",
                                     9)),
                 Words({40, CaFormatGoodbye, 89, 40, 0x57446FA533702943})}));
}

TEST(EncoderTest, DirectoryWithOneFileArchive) {
  testing::TestNode root = testing::Dir(".", {testing::File("a", "hello")});
  // The goodbye record starts at 64 + 18 + 64 + 21 = 167. The item for "a" counts back to its
  // filename record, 167 - 64 = 103, and its size is also 18 + 64 + 21 = 103. The tail reaches
  // back over all 167 bytes to the directory's entry.
  EXPECT_EQ(testing::EncodeTree(root),
            Cat({Words({64, CaFormatEntry, TarFeatureFlags, 040755, 0, 1000, 1000, 0}),
                 Words({18, CaFormatFilename}), Str("a"),
                 Words({64, CaFormatEntry, TarFeatureFlags, 0100644, 0, 1000, 1000, 0}),
                 Words({21, CaFormatPayload}), ToBytes("hello"),
                 Words({64, CaFormatGoodbye, 103, 103, 0x51ba5a19e058c7ad, 167, 64,
                        0x57446FA533702943})}));
}

// A sink that accepts `budget` bytes, then fails every write.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(size_t budget) : budget_(budget) {}
  Result<void> Write(ByteSpan data) override {
    // A write is taken whole or refused whole. A refused one leaves the budget and the written
    // count as they were, so written() reports exactly what got through.
    if (data.size() > budget_) {
      return Fail("disk full");
    }
    budget_ -= data.size();
    written_ += data.size();
    return {};
  }
  size_t written() const { return written_; }

 private:
  size_t budget_;
  size_t written_ = 0;
};

class FailingSource : public ByteSource {
 public:
  Result<size_t> Read(MutableByteSpan) override { return Fail("read failed"); }
};

TEST(EncoderTest, Failures) {
  // The payload records point at these sources, so the sources have to outlive the table and the
  // loop.
  testing::TextSource short_data("abc");
  FailingSource failing;
  testing::TextSource ok_data("hello");
  FormatPayload tiny;
  // A size below the 16-byte header would wrap if the header were subtracted from it unsigned.
  tiny.Header.Size = 8;
  tiny.Data = &ok_data;
  FormatPayload no_source;
  no_source.Header.Size = 20;

  struct Case {
    const char* name;
    FormatRecord record;
    size_t sink_budget;
    std::string message;
    // Bytes that reached the sink before the error. Both malformed payloads expect 0, so they must
    // be rejected before their header goes out. The short source expects 19: the 16-byte header
    // and the 3 bytes it had. A budget of 10 expects 0, which holds only if the first write is
    // larger than one eight-byte word.
    size_t written;
  } cases[] = {
      {"acl default user has no layout", FormatACLDefaultUser{}, 1000,
       "unsupported format element 'FormatACLDefaultUser'", 0},
      {"acl default group has no layout", FormatACLDefaultGroup{}, 1000,
       "unsupported format element 'FormatACLDefaultGroup'", 0},
      {"sink fails on the header", testing::Entry(NodeMode(0644)), 10, "disk full", 0},
      {"sink fails inside the payload", testing::Payload(ok_data, 5), 16, "disk full", 16},
      {"payload source fails", testing::Payload(failing, 5), 1000, "read failed", 16},
      {"payload source shorter than its size", testing::Payload(short_data, 5), 1000,
       "payload data ended after 3 of 5 bytes", 19},
      {"payload size below its header", tiny, 1000, "invalid payload size 8", 0},
      {"payload without source", no_source, 1000, "payload without data source", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSink sink(c.sink_budget);
    FormatEncoder enc(sink);
    auto n = enc.Encode(c.record);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), c.message);
    EXPECT_EQ(sink.written(), c.written);
  }
}

// A source that is too long is not an error, unlike one that is too short: the declared size
// decides, and " world" is left out.
TEST(EncoderTest, PayloadLongerThanItsSizeIsCutAtTheSize) {
  testing::TextSource data("hello world");
  EXPECT_EQ(Encode(testing::Payload(data, 5)),
            Cat({Words({21, CaFormatPayload}), ToBytes("hello")}));
}

// The result is a complete binary search tree stored as an array, with the children of slot i at
// 2i + 1 and 2i + 2. For four items, {2, 1, 3, 0} puts item 2 at the root, 1 and 3 below it, and 0
// to the left of 1. The last level fills from the left, which fixes one layout for each count.
TEST(GoodbyeTest, TreeOrderForOneToTenItems) {
  // Slot i of the result holds the sorted item with this index.
  const std::vector<std::vector<size_t>> kLayouts = {
      {0},
      {1, 0},
      {1, 0, 2},
      {2, 1, 3, 0},
      {3, 1, 4, 0, 2},
      {3, 1, 5, 0, 2, 4},
      {3, 1, 5, 0, 2, 4, 6},
      {4, 2, 6, 1, 3, 5, 7, 0},
      {5, 3, 7, 1, 4, 6, 8, 0, 2},
      {6, 3, 8, 1, 5, 7, 9, 0, 2, 4},
  };
  for (const std::vector<size_t>& layout : kLayouts) {
    size_t n = layout.size();
    SCOPED_TRACE(n);
    // Sorted item k has hash 1000 + k; the input is given in reverse-rotated order.
    std::vector<FormatGoodbyeItem> items;
    for (size_t i = 0; i < n; ++i) {
      // For n = 4 this yields 1, 0, 3, 2. Since i stays below n, the unsigned subtraction cannot
      // wrap.
      size_t k = (n - 1 - i + n / 2) % n;
      items.push_back(FormatGoodbyeItem{k + 7, k + 100, 1000 + k});
    }
    std::vector<FormatGoodbyeItem> tree = makeGoodbyeBST(items);
    ASSERT_EQ(tree.size(), n);
    for (size_t slot = 0; slot < n; ++slot) {
      EXPECT_EQ(tree[slot].Hash, 1000 + layout[slot]) << "slot " << slot;
      // The offset must travel with its hash; checking hashes alone would miss items whose fields
      // were mixed up.
      EXPECT_EQ(tree[slot].Offset, layout[slot] + 7) << "slot " << slot;
    }
    // The function also leaves the caller's vector sorted by hash, so callers cannot count on
    // their original order afterwards.
    for (size_t k = 0; k < n; ++k) {
      EXPECT_EQ(items[k].Hash, 1000 + k) << "input not sorted in place at " << k;
    }
  }
}

// Hash is compared first and offset second, so the items with hash 5 end up as offsets 10, 30.
// Three items then take the layout {1, 0, 2}.
TEST(GoodbyeTest, EqualHashesKeepTheSmallerOffsetFirst) {
  std::vector<FormatGoodbyeItem> items = {{30, 1, 5}, {10, 2, 5}, {20, 3, 1}};
  std::vector<FormatGoodbyeItem> tree = makeGoodbyeBST(items);
  std::vector<FormatGoodbyeItem> sorted = {{20, 3, 1}, {10, 2, 5}, {30, 1, 5}};
  EXPECT_EQ(items, sorted);
  std::vector<FormatGoodbyeItem> expected = {sorted[1], sorted[0], sorted[2]};
  EXPECT_EQ(tree, expected);
}

TEST(GoodbyeTest, NoItems) {
  std::vector<FormatGoodbyeItem> items;
  EXPECT_TRUE(makeGoodbyeBST(items).empty());
}

}  // namespace
}  // namespace qel::castore
