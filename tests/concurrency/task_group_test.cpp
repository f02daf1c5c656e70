/*
 * Checks a group that runs tasks concurrently, keeps the first error, cancels the others through a
 * shared context and joins them. Blocked tasks wait on a channel that gets no items, so
 * cancellation is what releases them. Wait returns the outcome; without it, the destructor cancels
 * and joins.
 */
#include "qel/base/concurrency/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "qel/base/concurrency/chan.hpp"

namespace qel {
namespace {

TEST(TaskGroupTest, AllSucceed) {
  std::atomic<int> ran{0};
  TaskGroup g;
  for (int i = 0; i < 5; ++i) {
    g.Go([&](const Context&) -> Result<void> {
      ++ran;
      return {};
    });
  }
  EXPECT_TRUE(g.Wait().has_value());
  EXPECT_EQ(ran, 5);
}

TEST(TaskGroupTest, FirstErrorWinsAndCancelsTheOthers) {
  Chan<int> never;
  std::latch waiting(3);
  TaskGroup g;
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const Context& ctx) -> Result<void> {
      waiting.count_down();
      // Blocks until the group is cancelled by the failing task.
      EXPECT_FALSE(never.Recv(ctx).has_value());
      return Fail(Error::Interrupted());
    });
  }
  g.Go([&](const Context&) -> Result<void> {
    // Waiting for all three makes "boom" the first error, as the others can fail only after the
    // cancellation it causes.
    waiting.wait();
    return Fail("boom");
  });
  auto r = g.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_TRUE(g.context().Done());
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  CancelSource parent;
  TaskGroup g(parent.context());
  Chan<int> never;
  std::latch started(1);
  g.Go([&](const Context& ctx) -> Result<void> {
    started.count_down();
    if (!never.Recv(ctx)) {
      return Fail(Error::Interrupted());
    }
    return {};
  });
  // Makes sure the task is running before the parent is cancelled.
  started.wait();
  parent.Cancel();
  auto r = g.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
}

TEST(TaskGroupTest, TasksStartedFromTasksAreJoined) {
  std::atomic<int> ran{0};
  TaskGroup g;
  g.Go([&](const Context&) -> Result<void> {
    // The outer task succeeds, so the error Wait returns must come from this one, added while the
    // group was running.
    g.Go([&](const Context&) -> Result<void> {
      ++ran;
      return Fail("inner");
    });
    ++ran;
    return {};
  });
  auto r = g.Wait();
  EXPECT_EQ(ran, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "inner");
}

TEST(TaskGroupTest, DestructorCancelsAndJoinsWithoutWait) {
  Chan<int> never;
  // Declared outside the group's scope, so it outlives the task that writes to it.
  std::atomic<bool> finished{false};
  {
    TaskGroup g;
    g.Go([&](const Context& ctx) -> Result<void> {
      (void)never.Recv(ctx);
      finished = true;
      return {};
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace qel
