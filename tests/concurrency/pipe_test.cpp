/*
 * Checks a connected reader and writer: byte order, end of stream, errors carried across,
 * cancellation and dropped ends. A write completes when the reader has taken its bytes, so a write
 * meant to succeed runs on its own thread, which is joined before the test ends. Closing one end
 * with an error hands that error to the other.
 */
#include "qel/base/concurrency/pipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qel {
namespace {

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Borrows the bytes of s. A temporary made in the call to Write lives until that call returns,
// which covers the time it blocks.
ByteSpan Span(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(PipeTest, BytesFlowInOrderAndCloseEndsTheStream) {
  auto [reader, writer] = Pipe();
  std::thread producer([&w = writer] {
    // The empty part must succeed without ending the stream or adding bytes.
    for (const char* part : {"hello ", "", "pipe ", "world"}) {
      EXPECT_TRUE(w.Write(Span(part)).has_value());
    }
    w.Close();
  });
  auto all = ReadAll(reader);
  producer.join();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(AsString(*all), "hello pipe world");
}

TEST(PipeTest, WriterErrorReachesReaderAfterTheBytes) {
  auto [reader, writer] = Pipe();
  std::thread producer([&w = writer] {
    EXPECT_TRUE(w.Write(Span("abc")).has_value());
    w.CloseWithError(Error("disk on fire"));
  });
  uint8_t buf[8];
  // Returns what is there, 3 bytes, instead of waiting to fill the 8.
  auto n = reader.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  auto r = reader.Read(buf);
  producer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk on fire");
}

TEST(PipeTest, WriteReturnsOnlyWhenEveryByteWasTaken) {
  auto [reader, writer] = Pipe();
  Result<void> write_result;
  std::thread producer(
      [&w = writer, &write_result] { write_result = w.Write(Span("0123456789")); });
  uint8_t buf[3];
  ASSERT_EQ(reader.Read(buf).value(), 3u);
  // The reader gives up with seven bytes untaken: the write must fail, not report success.
  reader.CloseWithError(Error("consumer stopped"));
  producer.join();
  ASSERT_FALSE(write_result.has_value());
  EXPECT_EQ(write_result.error().message(), "consumer stopped");
  // The reader's error stays in force for later writes.
  EXPECT_EQ(writer.Write(Span("x")).error().message(), "consumer stopped");
}

TEST(PipeTest, CancellationWakesBlockedReaderAndWriter) {
  struct Case {
    const char* name;
    bool block_reader;
  };
  for (const Case& c : {Case{"reader", true}, Case{"writer", false}}) {
    SCOPED_TRACE(c.name);
    CancelSource cancel;
    auto [reader, writer] = Pipe(cancel.context());
    std::thread blocked([&r = reader, &w = writer, &c] {
      if (c.block_reader) {
        uint8_t buf[4];
        auto res = r.Read(buf);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::Interrupted);
      } else {
        auto res = w.Write(Span("never read"));
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::Interrupted);
      }
    });
    // May run before the thread blocks; Interrupted is expected either way.
    cancel.Cancel();
    blocked.join();
  }
}

TEST(PipeTest, DroppedEndsNeverLeaveTheOtherSideWaiting) {
  {
    // The writer is destroyed without Close, and the reader must get an error, not a normal end of
    // stream that would make cut-off data look complete.
    auto [reader, writer] = Pipe();
    { PipeWriter gone = std::move(writer); }
    uint8_t buf[1];
    auto r = reader.Read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "pipe writer closed without finishing");
  }
  {
    auto [reader, writer] = Pipe();
    { PipeReader gone = std::move(reader); }
    auto w = writer.Write(Span("x"));
    ASSERT_FALSE(w.has_value());
    // A dropped reader gives this message, while an explicit Close gives the writer "write on
    // closed pipe".
    EXPECT_EQ(w.error().message(), "read on closed pipe");
  }
}

TEST(PipeTest, ReaderCloseMakesWritesFail) {
  auto [reader, writer] = Pipe();
  ASSERT_TRUE(reader.Close().has_value());
  EXPECT_EQ(writer.Write(Span("x")).error().message(), "write on closed pipe");
  uint8_t buf[1];
  EXPECT_EQ(reader.Read(buf).error().message(), "read on closed pipe");
}

}  // namespace
}  // namespace qel
