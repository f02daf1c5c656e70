#include "qel/base/core/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/temp_dir.hpp"

namespace qel {
namespace {

// Hands out at most one byte per Read, to show helpers loop until done.
class TrickleSource : public ByteSource {
 public:
  explicit TrickleSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(MutableByteSpan buf) override {
    if (pos_ == data_.size() || buf.empty()) {
      return size_t{0};
    }
    buf[0] = static_cast<uint8_t>(data_[pos_++]);
    return size_t{1};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(IoTest, ReadFullLoopsOverShortReadsAndReportsEarlyEnd) {
  TrickleSource src("hello");
  uint8_t buf[3];
  ASSERT_TRUE(ReadFull(src, buf).has_value());
  EXPECT_EQ(std::string(buf, buf + 3), "hel");
  auto err = ReadFull(src, buf);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "unexpected EOF");
}

// Lends the first `lent` bytes of a span, then only reads the rest, as a source whose bytes are
// partly in memory would.
class PartLender : public ByteSource {
 public:
  PartLender(ByteSpan data, size_t lent) : data_(data), lent_(lent) {}
  Result<size_t> Read(MutableByteSpan buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::optional<Result<ByteSpan>> Borrow(size_t max) override {
    if (pos_ >= lent_ && pos_ < data_.size()) {
      return std::nullopt;
    }
    size_t n = std::min({max, data_.size() - pos_, size_t{3}});
    ByteSpan view = data_.subspan(pos_, n);
    pos_ += n;
    return Result<ByteSpan>(view);
  }

 private:
  ByteSpan data_;
  size_t lent_;
  size_t pos_ = 0;
};

// Keeps what was written and counts the bytes written straight from `origin`.
class InPlaceSink : public ByteSink {
 public:
  explicit InPlaceSink(ByteSpan origin) : origin_(origin) {}
  Result<void> Write(ByteSpan data) override {
    if (data.data() >= origin_.data() &&
        data.data() + data.size() <= origin_.data() + origin_.size()) {
      in_place += data.size();
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Bytes bytes;
  size_t in_place = 0;

 private:
  ByteSpan origin_;
};

TEST(IoTest, CopyWritesLentBytesWhereTheyAre) {
  const std::string text = "the quick brown fox";
  const ByteSpan data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  struct Case {
    const char* name;
    size_t lent;  // bytes the source lends before it only reads
  };
  const Case cases[] = {
      {"lends everything", text.size()}, {"lends a part", 7}, {"lends nothing", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartLender src(data, c.lent);
    InPlaceSink sink(data);
    auto n = Copy(sink, src);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, text.size());
    EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), text);
    // Lent pieces are 3 bytes long, so the source lends the first multiple of 3 at or past the
    // limit before it reads.
    EXPECT_EQ(sink.in_place, std::min(text.size(), (c.lent + 2) / 3 * 3));
  }
}

TEST(IoTest, LimitedSourceStopsAtItsLimit) {
  TrickleSource src("abcdef");
  LimitedSource limited(src, 4);
  auto all = ReadAll(limited);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::string(all->begin(), all->end()), "abcd");
  EXPECT_EQ(limited.left(), 0u);
}

TEST(IoTest, CopyBetweenFileDescriptors) {
  testing::TempDir dir;
  std::string path = dir / "f";
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(out.valid());
  TrickleSource src("payload");
  FdSink sink(out.get(), path);
  auto n = Copy(sink, src);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 7u);
  ASSERT_TRUE(out.Close().has_value());

  UniqueFd in(::open(path.c_str(), O_RDONLY));
  FdSource fsrc(in.get(), path);
  auto back = ReadAll(fsrc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), "payload");
}

TEST(IoTest, FdSourceNamesTheFileOnError) {
  FdSource bad(-1, "/nowhere");
  uint8_t b[1];
  auto r = bad.Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read /nowhere: bad file descriptor");
}

}  // namespace
}  // namespace qel
