/*
 * Checks what the progress line looks like and when one is made at all. Some tests build a TermBar
 * with a fixed width and a hand-moved clock, call SetTotal, Start, Add and Finish in turn, and
 * compare the string that Render returns. Others go through ProgressBar or NewPBar and read back
 * the bytes written to a file or a pseudo-terminal. The total has to be set before Start, or the
 * line stays without numbers.
 */
#include "qel/progress/progress_bar.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.hpp"

namespace qel::cmd {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // The function from fn() reads this field through `this`, so moving it changes what the bar sees
  // at once, and the FakeClock must outlive the bar.
  TermBar::Clock::time_point now{std::chrono::hours(1)};
  std::function<TermBar::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(ProgressBarTest, FormatsTimes) {
  struct Case {
    int64_t seconds;
    std::string left;
    std::string duration;
  };
  // 90061 s is 86400 + 3600 + 60 + 1. The time left splits off the day, while the duration has no
  // day unit and counts 25 hours. Only the time left pads minutes and seconds to two digits.
  const Case cases[] = {
      {0, "00m00s", "0s"},          {5, "00m05s", "5s"},          {65, "01m05s", "1m5s"},
      {3600, "1h00m00s", "1h0m0s"}, {3725, "1h02m05s", "1h2m5s"}, {90061, "1d1h01m01s", "25h1m1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatTimeLeft(std::chrono::seconds(c.seconds)), c.left);
    EXPECT_EQ(FormatDuration(std::chrono::seconds(c.seconds)), c.duration);
  }
}

TEST(ProgressBarTest, LineOnATerminalOfFortyColumns) {
  FakeClock clock;
  TermBar bar(
      "Downloading ", -1, [] { return 40; }, clock.fn());
  bar.SetTotal(10);
  bar.Start();
  // Every line fills the 40 columns. Nothing counted yet: empty bar, no time left.
  EXPECT_EQ(bar.Render(), "Downloading [------------------]   0.00%");
  // The prefix takes 12 of the 40 columns, the brackets 2, the percentage 8 and the time 7, which
  // leaves 11 marks. Half of them is 5.5, rounded up to 6, and the arrow head is the sixth.
  clock.now += 10s;
  bar.Add(5);
  // 2 s per step, 5 steps missing, the last step just now: 10 s left.
  EXPECT_EQ(bar.Render(), "Downloading [=====>-----]  50.00% 00m10s");
  clock.now += 4s;
  EXPECT_EQ(bar.Render(), "Downloading [=====>-----]  50.00% 00m06s");
  // Now 24 s have passed since the last step, against an estimate of 10 s. The 7 columns of the
  // time go back to the bar, which grows from 11 to 18 marks.
  clock.now += 20s;
  // The estimate ran out: the time part disappears and the line is padded.
  EXPECT_EQ(bar.Render(), "Downloading [========>---------]  50.00%");
  bar.Add(5);
  EXPECT_EQ(bar.Render(), "Downloading [==================] 100.00%");
  bar.Finish();
  EXPECT_EQ(bar.Render(), "Downloading [==============] 100.00% 34s");
}

TEST(ProgressBarTest, FilledShareIsRoundedUp) {
  FakeClock clock;
  TermBar bar(
      "", -1, [] { return 12; }, clock.fn());
  bar.SetTotal(1000);
  bar.Start();
  bar.Add(1);
  // 12 columns less "   0.10%" and the brackets leave 2 marks; 1/1000 of them rounds up to one.
  EXPECT_EQ(bar.Render(), "[>-]   0.10%");
}

TEST(ProgressBarTest, WithoutTerminalThereIsNoBarAndNoPadding) {
  FakeClock clock;
  TermBar bar(
      "Downloading ", -1, [] { return 0; }, clock.fn());
  bar.SetTotal(4);
  bar.Start();
  clock.now += 3s;
  bar.Add(1);
  EXPECT_EQ(bar.Render(), "Downloading   25.00% 00m09s");
}

TEST(ProgressBarTest, ZeroTotalAtStartShowsNoNumbersForever) {
  FakeClock clock;
  TermBar bar(
      "Downloading ", -1, [] { return 0; }, clock.fn());
  bar.Start();
  // The total was still zero at Start, so setting it now brings back neither the percentage nor
  // the time left. Finish still adds the elapsed time.
  bar.SetTotal(10);
  bar.Add(3);
  EXPECT_EQ(bar.Render(), "Downloading ");
  clock.now += 2s;
  bar.Finish();
  EXPECT_EQ(bar.Render(), "Downloading  2s");
}

TEST(ProgressBarTest, WritesCarriageReturnLinesAndOneLineBreak) {
  testing::TempDir dir;
  std::string path = dir / "out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The block destroys the bar before the descriptor is closed and the file is read, so anything
    // written on destruction is checked too.
    FakeClock clock;
    ProgressBar bar(std::make_unique<TermBar>(
        "P ", fd, [] { return 0; }, clock.fn()));
    bar.SetTotal(2);
    bar.Start();
    EXPECT_EQ(bar.Increment(), 1);
    EXPECT_EQ(bar.Add(1), 2);
    auto w = bar.Write({});
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(*w, 0u);
    bar.Finish();
    bar.Finish();
  }
  ::close(fd);
  std::string out = testing::ReadFile(path);
  EXPECT_EQ(out.rfind("\rP    0.00%", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 15), "\rP  100.00% 0s\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Runs `body` with standard error pointing at a file and QEL_PROGRESSBAR_ENABLED set as given.
template <class F>
void WithStderrToFileAndEnv(const char* env, F body) {
  testing::TempDir dir;
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  if (env != nullptr) {
    ::setenv("QEL_PROGRESSBAR_ENABLED", env, 1);
  } else {
    ::unsetenv("QEL_PROGRESSBAR_ENABLED");
  }
  body();
  ::unsetenv("QEL_PROGRESSBAR_ENABLED");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

TEST(ProgressBarTest, NewPBarRules) {
  struct Case {
    const char* name;
    const char* env;
    bool quiet;
    bool want_bar;
  };
  const Case cases[] = {
      {"file, no variable", nullptr, false, false},
      {"file, empty variable", "", false, false},
      {"file, variable 0 still enables", "0", false, true},
      {"quiet wins over the variable", "1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithStderrToFileAndEnv(c.env, [&] { EXPECT_EQ(NewPBar("x", c.quiet) != nullptr, c.want_bar); });
  }
}

// A real pseudo-terminal as the controlling terminal and standard error of a child process.
TEST(ProgressBarTest, DrawsFullWidthOnAPseudoTerminal) {
  winsize ws{};
  ws.ws_col = 50;
  ws.ws_row = 10;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("QEL_PROGRESSBAR_ENABLED");
    auto bar = NewPBar("Downloading ", false);
    if (!bar) {
      // _exit ends the child without running exit handlers or going on with the parent's tests.
      // The parent sees the status 3.
      _exit(3);
    }
    bar->SetTotal(4);
    bar->Start();
    for (int i = 0; i < 4; ++i) {
      bar->Increment();
    }
    bar->Finish();
    _exit(0);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    // Once the child's end is closed, Linux reports an error on the master instead of end of file,
    // so both end the loop. Reading comes before waitpid because a child blocked on a full
    // terminal buffer would not exit.
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "no bar was made on a terminal";
  // The terminal turns the final line feed into CR LF.
  const std::string last = "\rDownloading [" + std::string(25, '=') + "] 100.00% 0s\r\n";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
  EXPECT_EQ(out.rfind("\rDownloading [", 0), 0u);
}

}  // namespace
}  // namespace qel::cmd
