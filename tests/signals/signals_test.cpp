#include "qel/base/signals/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qel {
namespace {

// Blocks until `ctx` is cancelled.
void WaitDone(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx.token(), [] { return false; });
}

bool Blocked(int sig) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, sig) == 1;
}

bool Pending(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

// Each case runs in a child process of its own: the first signal must cancel the context, the
// later ones must neither kill the process nor be handled again. Exit code 0 means all held.
TEST(WatchInterruptsTest, FirstSignalCancelsAndLaterOnesAreHarmless) {
  struct Case {
    const char* name;
    int first;
    int later;
  };
  const Case cases[] = {
      {"interrupt then terminate", SIGINT, SIGTERM},
      {"terminate then interrupt", SIGTERM, SIGINT},
      {"interrupt twice", SIGINT, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Context ctx = WatchInterrupts();
          if (ctx.Done()) {
            std::_Exit(2);
          }
          ::kill(::getpid(), c.first);
          WaitDone(ctx);
          ::kill(::getpid(), c.later);
          ::kill(::getpid(), c.later);
          // Still alive; the later signal waits, blocked, with nobody taking it.
          if (!Pending(c.later)) {
            std::_Exit(3);
          }
          if (!WatchInterrupts().Done()) {
            std::_Exit(4);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(WatchInterruptsTest, ThreadsStartedLaterInheritTheBlock) {
  EXPECT_EXIT(
      {
        WatchInterrupts();
        bool blocked = false;
        std::thread([&] { blocked = Blocked(SIGINT) && Blocked(SIGTERM); }).join();
        std::_Exit(blocked ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel
