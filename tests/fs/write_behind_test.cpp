#include "qel/castore/fs/write_behind.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/core/io.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using namespace std::chrono_literals;

// What the thread was asked to write out, with the inode each descriptor was open on.
struct Recorder {
  struct Range {
    ino_t inode;
    uint64_t offset;
    uint64_t length;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Range> ranges;
  bool hold = false;

  WriteBehind::StartFn Fn() {
    return [this](int fd, uint64_t offset, uint64_t length) {
      struct stat st {};
      EXPECT_EQ(::fstat(fd, &st), 0);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !hold; });
      ranges.push_back(Range{st.st_ino, offset, length});
      cv.notify_all();
    };
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ranges.size() >= n; }));
  }
};

// A new empty file "f" in `dir`, open for reading and writing.
UniqueFd NewFile(const testing::TempDir& dir) {
  return UniqueFd(::open((dir.path() / "f").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

TEST(WriteBehindTest, SinkWritesEverythingAndHandsItAllOverInSteps) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    uint64_t step;
    std::vector<std::pair<uint64_t, uint64_t>> want;  // offset, length
  };
  const Case cases[] = {
      {"less than a step", {100, 50}, 1000, {{0, 150}}},
      {"exactly a step", {600, 400}, 1000, {{0, 1000}}},
      {"steps and a rest", {700, 700, 700}, 1000, {{0, 1400}, {1400, 700}}},
      {"one large write", {3500}, 1000, {{0, 3500}}},
      {"nothing written", {}, 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    UniqueFd fd = NewFile(dir);
    ASSERT_TRUE(fd.valid());
    const std::string path = (dir.path() / "f").string();
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    Recorder rec;
    std::string want_bytes;
    {
      WriteBehind behind(rec.Fn());
      WriteBehindSink sink(fd.get(), path, behind, c.step);
      for (size_t i = 0; i < c.writes.size(); ++i) {
        std::string piece(c.writes[i], static_cast<char>('a' + i));
        want_bytes += piece;
        ASSERT_TRUE(
            sink.Write(ByteSpan(reinterpret_cast<const uint8_t*>(piece.data()), piece.size())));
      }
      sink.Finish();
      rec.WaitFor(c.want.size());
    }
    // The descriptors handed over were the sink's own to close: the file is whole.
    std::string got(want_bytes.size() + 1, '\0');
    ASSERT_EQ(::pread(fd.get(), got.data(), got.size(), 0),
              static_cast<ssize_t>(want_bytes.size()));
    got.resize(want_bytes.size());
    EXPECT_EQ(got, want_bytes);
    ASSERT_EQ(rec.ranges.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(rec.ranges[i].inode, st.st_ino);
      EXPECT_EQ(rec.ranges[i].offset, c.want[i].first);
      EXPECT_EQ(rec.ranges[i].length, c.want[i].second);
    }
  }
}

TEST(WriteBehindTest, AThreadThatFallsBehindDropsRangesInsteadOfMakingWritersWait) {
  testing::TempDir dir;
  UniqueFd fd = NewFile(dir);
  ASSERT_TRUE(fd.valid());
  Recorder rec;
  rec.hold = true;
  const size_t added = WriteBehind::kMaxQueued * 3;
  {
    WriteBehind behind(rec.Fn());
    // The thread is stuck on the first range; every Add still returns.
    for (size_t i = 0; i < added; ++i) {
      behind.Add(UniqueFd(::dup(fd.get())), i, 1);
    }
    {
      std::scoped_lock lock(rec.mu);
      rec.hold = false;
    }
    rec.cv.notify_all();
    // The one taken before the queue filled, then the queue's.
    rec.WaitFor(WriteBehind::kMaxQueued);
  }
  EXPECT_LE(rec.ranges.size(), WriteBehind::kMaxQueued + 1);
  EXPECT_LT(rec.ranges.size(), added);
}

// Whether the write end of a pipe was closed: its read end then reads the end of the stream.
bool Closed(int read_end, std::chrono::milliseconds wait) {
  pollfd p{read_end, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
    return false;
  }
  char c = 0;
  return ::read(read_end, &c, 1) == 0;
}

TEST(WriteBehindTest, DisposedDescriptorsAreClosedOnTheThreadOrAtOnceWhenItFallsBehind) {
  testing::TempDir dir;
  UniqueFd fd = NewFile(dir);
  ASSERT_TRUE(fd.valid());
  Recorder rec;
  WriteBehind behind(rec.Fn());
  {
    SCOPED_TRACE("closed on the thread while the writer goes on");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    behind.Dispose(UniqueFd(ends[1]));
    EXPECT_TRUE(Closed(read_end.get(), 10s));
  }
  {
    SCOPED_TRACE("closed at once with the queue full");
    {
      std::scoped_lock lock(rec.mu);
      rec.hold = true;
    }
    // One range for the thread to be stuck on, then a full queue.
    for (size_t i = 0; i < WriteBehind::kMaxQueued + 1; ++i) {
      behind.Add(UniqueFd(::dup(fd.get())), i, 1);
    }
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    // Give the thread time to take its first range, so the queue is surely full.
    std::this_thread::sleep_for(50ms);
    behind.Add(UniqueFd(::dup(fd.get())), 0, 1);
    behind.Dispose(UniqueFd(ends[1]));
    EXPECT_TRUE(Closed(read_end.get(), 0ms));
    {
      std::scoped_lock lock(rec.mu);
      rec.hold = false;
    }
    rec.cv.notify_all();
  }
}

TEST(WriteBehindTest, StoppingDropsWhatIsStillQueued) {
  // The extraction ends with a flush of its own, which makes waiting for queued ranges useless.
  testing::TempDir dir;
  UniqueFd fd = NewFile(dir);
  ASSERT_TRUE(fd.valid());
  Recorder rec;
  rec.hold = true;
  std::thread release;
  {
    WriteBehind behind(rec.Fn());
    for (size_t i = 0; i < 10; ++i) {
      behind.Add(UniqueFd(::dup(fd.get())), i, 1);
    }
    // Let the range being started finish once the stop has begun.
    release = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      std::scoped_lock lock(rec.mu);
      rec.hold = false;
      rec.cv.notify_all();
    });
  }
  release.join();
  // At most the range being started when the stop came (none if the thread had not yet taken
  // one).
  EXPECT_LE(rec.ranges.size(), 1u);
}

}  // namespace
}  // namespace qel::castore
