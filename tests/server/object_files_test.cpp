// Objects published from many threads at once, and publications that fail.
#include "server/object_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

// The span borrows the string's bytes without copying them, so the string must live as long as the
// span is used; a temporary passed inside a Publish call lives until that call returns.
ByteSpan AsBytes(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(ObjectFilesTest, ConcurrentPublicationsAllLandWholeAndLeaveNoTemporaryFile) {
  qel::testing::TempDir dir;
  auto files = ObjectFiles::Open(dir.path() / "data");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  constexpr int kThreads = 12;
  constexpr int kEach = 25;
  // Lengths differ for every pair, since i stays below 37: thread 0 ends at 1024 bytes and thread
  // 1 begins at 1037. A cut, mixed or swapped object therefore fails the comparison below.
  auto content = [](int t, int i) { return std::string(1000 + t * 37 + i, char('a' + t)); };
  auto name = [](int t, int i) {
    return "chunks/r/" + std::to_string(t) + "/" + std::to_string(i);
  };
  // One slot per thread, so the threads need no lock; the slots are read once the block below has
  // joined them.
  std::vector<std::string> failures(kThreads);
  {
    // Leaving this block destroys the jthreads, which joins them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (auto r = files->Publish(name(t, i), AsBytes(content(t, i))); !r) {
            failures[t] = r.error().message();
            return;
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    for (int i = 0; i < kEach; ++i) {
      auto read = files->Read(name(t, i), 1 << 20);
      // The outer value says that the read worked, the inner one that the object exists.
      ASSERT_TRUE(read.has_value()) << read.error().message();
      ASSERT_TRUE(read->has_value()) << name(t, i);
      EXPECT_EQ(**read, content(t, i)) << name(t, i);
    }
  }
  auto temporary = files->CountTemporary();
  ASSERT_TRUE(temporary.has_value());
  EXPECT_EQ(*temporary, 0u);
}

TEST(ObjectFilesTest, FailedPublicationNamesTheObjectAndLeavesNoTemporaryFile) {
  qel::testing::TempDir dir;
  auto files = ObjectFiles::Open(dir.path() / "data");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // A directory where the object should go: the final rename fails.
  std::filesystem::create_directories(dir.path() / "data/a/taken/inside");
  // A file where a parent directory should go: creating the directories fails.
  std::ofstream(dir.path() / "data/file") << "x";
  struct Case {
    const char* name;
    const char* object;
  };
  for (const Case c : {Case{"rename", "a/taken"}, Case{"mkdir", "file/below/obj"}}) {
    SCOPED_TRACE(c.name);
    auto r = files->Publish(c.object, AsBytes("contents"));
    ASSERT_FALSE(r.has_value());
    // rfind from position 0 can match only at the start, so this is a prefix test; whatever
    // follows the colon is left open.
    EXPECT_EQ(r.error().message().rfind(std::string("storing ") + c.object + ": ", 0), 0u)
        << r.error().message();
    auto temporary = files->CountTemporary();
    ASSERT_TRUE(temporary.has_value());
    EXPECT_EQ(*temporary, 0u);
  }
  // The failed rename must leave the directory in its way untouched.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/a/taken/inside"));
  // The store still works after the failures.
  ASSERT_TRUE(files->Publish("a/ok", AsBytes("fine")).has_value());
  auto read = files->Read("a/ok", 100);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, "fine");
}

}  // namespace
}  // namespace qel::server::testing
