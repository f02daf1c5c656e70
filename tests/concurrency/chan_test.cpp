/*
 * Checks a blocking channel between threads: direct hand-over, buffering up to the capacity,
 * cancellation and closing. The blocking tests start one side on a thread, trigger its release
 * from the main thread and join it, so a lost wake-up shows as a hang. The trigger may come before
 * the thread has blocked; the expected result is the same in both orders.
 */
#include "qel/base/concurrency/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace qel {
namespace {

TEST(ChanTest, UnbufferedSendWithoutReceiverWaitsAndIsWithdrawnOnCancel) {
  Chan<int> ch;
  CancelSource cancel;
  std::thread sender([&] {
    // No receiver: the send can only end by cancellation, and then the item is not delivered.
    EXPECT_FALSE(ch.Send(1, cancel.context()));
  });
  cancel.Cancel();
  sender.join();
  // Closing lets the receive below return at once; a value there would mean the cancelled send had
  // left its item behind.
  ch.Close();
  EXPECT_FALSE(ch.Recv(Context()).has_value());
}

TEST(ChanTest, UnbufferedSendCompletesWhenReceiverTakesItem) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7, Context()));
    sent = true;
  });
  auto got = ch.Recv(Context());
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(sent);
}

TEST(ChanTest, BufferedChannelQueuesUpToCapacity) {
  Chan<int> ch(2);
  // Cancelled in advance, so a send that would block returns false and the full buffer can be
  // tested on one thread.
  CancelSource cancelled;
  cancelled.Cancel();
  EXPECT_TRUE(ch.Send(1, Context()));
  EXPECT_TRUE(ch.Send(2, Context()));
  // Full: a third send cannot complete.
  EXPECT_FALSE(ch.Send(3, cancelled.context()));
  // Closing refuses new items but keeps the queued 1 and 2 for the receiver.
  ch.Close();
  EXPECT_FALSE(ch.Send(4, Context()));
  EXPECT_EQ(ch.Recv(Context()), 1);
  EXPECT_EQ(ch.Recv(Context()), 2);
  EXPECT_FALSE(ch.Recv(Context()).has_value());
}

TEST(ChanTest, CancellationWakesBlockedReceiver) {
  Chan<int> ch;
  CancelSource cancel;
  std::thread receiver([&] { EXPECT_FALSE(ch.Recv(cancel.context()).has_value()); });
  cancel.Cancel();
  receiver.join();
}

TEST(ChanTest, CloseWakesBlockedReceiver) {
  Chan<int> ch(1);
  std::thread receiver([&] { EXPECT_FALSE(ch.Recv(Context()).has_value()); });
  ch.Close();
  receiver.join();
}

TEST(ChanTest, ManySendersAndReceiversDeliverEveryItemOnce) {
  for (size_t capacity : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    constexpr int kSenders = 4;
    constexpr int kPerSender = 500;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          // Gives unique values: sender 2 sends 1000 to 1499, and the four together cover 0 to
          // 1999.
          EXPECT_TRUE(ch.Send(s * kPerSender + i, Context()));
        }
      });
    }
    std::vector<std::vector<int>> got(3);
    std::vector<std::thread> receivers;
    for (auto& g : got) {
      receivers.emplace_back([&ch, &g] {
        while (auto v = ch.Recv(Context())) {
          g.push_back(*v);
        }
      });
    }
    for (auto& t : senders) {
      t.join();
    }
    // Must follow the joins, since a send on a closed channel fails; it then ends the receivers'
    // loops.
    ch.Close();
    for (auto& t : receivers) {
      t.join();
    }
    std::vector<int> all;
    for (auto& g : got) {
      all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> want(kSenders * kPerSender);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want);
  }
}

}  // namespace
}  // namespace qel
