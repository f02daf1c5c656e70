/*
 * Checks the one-line status shown while a stream is uploaded. The line reads counters owned by
 * the test, so a change to them or to the hand-moved clock shows in the next Render. Drawn runs a
 * line from Start to Stop on a file and returns the bytes written, and the last test looks at when
 * NewUploadLine makes a line at all.
 */
#include "qel/progress/upload_line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.hpp"

namespace qel::cmd {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  UploadLine::Clock::time_point now{std::chrono::hours(1)};
  std::function<UploadLine::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(UploadLineTest, FormatsBytesInBinaryUnits) {
  struct Case {
    uint64_t n;
    std::string want;
  };
  // Below 1024 the count is a whole number of bytes; from there on it has one decimal, as in 1536
  // / 1024 = 1.5. The ull keeps the shifts in 64 bits, since 3 << 30 does not fit a 32-bit int.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10 * 1024 * 1024 + 512 * 1024, "10.5 MiB"},
      {3ull << 30, "3.0 GiB"},
      {5ull << 40, "5.0 TiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatBytes(c.n), c.want);
  }
}

TEST(UploadLineTest, ShowsTheCountersAndTheRateSinceStart) {
  FakeClock clock;
  castore::UploadCounters counters;
  UploadLine line(
      counters, -1, [] { return 0; }, clock.fn());
  line.Start();
  EXPECT_EQ(line.Render(), "Pushing: 0 B read, 0 chunks new, 0 stored, 0 B uploaded, 0 B/s");
  // The rate is bytes read over the time since Start: 8 MiB in 2 s is 4.0 MiB/s, where the 6 MiB
  // uploaded would give 3.0. With no time passed, the line above shows 0 B/s.
  clock.now += 2s;
  counters.bytes_read = 8 << 20;
  counters.chunks_new = 100;
  counters.chunks_reused = 28;
  counters.bytes_uploaded = 6 << 20;
  EXPECT_EQ(line.Render(),
            "Pushing: 8.0 MiB read, 100 chunks new, 28 stored, 6.0 MiB uploaded, 4.0 MiB/s");
  line.Stop();
}

// What the line writes to its descriptor, from Start to Stop.
std::string Drawn(int width, const std::function<void(castore::UploadCounters&)>& work) {
  testing::TempDir dir;
  const std::string path = dir / "out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  {
    FakeClock clock;
    castore::UploadCounters counters;
    UploadLine line(
        counters, fd, [width] { return width; }, clock.fn());
    line.Start();
    work(counters);
    line.Stop();
    // The second Stop must add nothing to the file.
    line.Stop();
  }
  ::close(fd);
  return testing::ReadFile(path);
}

TEST(UploadLineTest, IsClearedWithBlanksAndNeverWiderThanTheTerminal) {
  struct Case {
    const char* name;
    int width;
    std::string want;
  };
  const std::string first = "Pushing: 0 B read, 0 chunks new, 0 stored, 0 B uploaded, 0 B/s";
  // The text is cut to one column less than the width, so 21 leaves 20 characters. Stop then
  // blanks as many columns as were drawn, 62 or 20, and not the whole width.
  const Case cases[] = {
      {"no width known", 0, "\r" + first + "\r" + std::string(first.size(), ' ') + "\r"},
      {"wide terminal", 200, "\r" + first + "\r" + std::string(first.size(), ' ') + "\r"},
      {"narrow terminal: one column left free", 21,
       "\rPushing: 0 B read, 0\r" + std::string(20, ' ') + "\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Drawn(c.width, [](castore::UploadCounters&) {}), c.want);
  }
}

TEST(UploadLineTest, StopWithoutStartWritesNothing) {
  testing::TempDir dir;
  const std::string path = dir / "out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    castore::UploadCounters counters;
    FakeClock clock;
    UploadLine line(
        counters, fd, [] { return 80; }, clock.fn());
    line.Stop();
  }
  ::close(fd);
  EXPECT_EQ(testing::ReadFile(path), "");
}

TEST(UploadLineTest, NewUploadLineOnlyOnATerminalAndNotQuiet) {
  castore::UploadCounters counters;
  // The test's own standard error may be anything: a file stands in for "not a terminal".
  testing::TempDir dir;
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // The download bar's variable forces that bar onto a file, never this line.
  ::setenv("QEL_PROGRESSBAR_ENABLED", "1", 1);
  const bool on_file = NewUploadLine(counters, false) != nullptr;
  ::unsetenv("QEL_PROGRESSBAR_ENABLED");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_FALSE(on_file);

  struct Case {
    const char* name;
    bool quiet;
    int want_exit;  // 0: a line was made, 1: none
  };
  const Case cases[] = {{"terminal", false, 0}, {"terminal but quiet", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The exit status is the child's whole answer. _exit keeps it from going on with the
      // parent's tests.
      _exit(NewUploadLine(counters, c.quiet) != nullptr ? 0 : 1);
    }
    char buf[256];
    // Drains the terminal until the child's end closes, so that the child cannot block on writing;
    // the bytes themselves do not matter.
    while (::read(master, buf, sizeof buf) > 0) {
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.want_exit);
  }
}

}  // namespace
}  // namespace qel::cmd
