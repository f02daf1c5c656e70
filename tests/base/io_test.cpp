#include "qel/base/core/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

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
