/*
 * Checks the bounded channel first from one thread, for capacity, order and what remains after a
 * close, then with blocked threads that a close, a cancel or a deadline has to wake. The threaded
 * tests join their jthreads before reading the results, so a waiter that is never woken hangs the
 * test instead of failing an expectation. Short sleeps only make blocking likely; the expected
 * results hold in either order.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TryOperationsRespectCapacityAndOrder) {
  Channel<int> zero(0);
  EXPECT_EQ(zero.Capacity(), 1u);
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.TryRecv(), 1);
  // Taking 1 made room for 3, so the close finds 2 and 3 queued.
  EXPECT_TRUE(ch.TrySend(3));
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_TRUE(ch.Send(Context::Background(), 4).Is(kErrChannelClosed));
  // What was queued before the close is still delivered, then the end shows.
  EXPECT_EQ(ch.Recv(Context::Background()), 2);
  EXPECT_EQ(ch.Recv(Context::Background()), 3);
  auto end = ch.RecvResult(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kErrChannelClosed));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Channel, CloseWakesEveryBlockedReceiverAndSender) {
  Channel<int> in(1), out(1);
  ASSERT_TRUE(out.TrySend(0));  // full, so senders block
  std::atomic<int> receivers_woken{0}, senders_woken{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (!in.Recv(Context::Background())) receivers_woken++;
      });
      threads.emplace_back([&] {
        if (out.Send(Context::Background(), 1).Is(kErrChannelClosed)) senders_woken++;
      });
    }
    std::this_thread::sleep_for(20ms);  // let them block; correctness does not depend on it
    in.Close();
    out.Close();
  }
  EXPECT_EQ(receivers_woken.load(), 4);
  EXPECT_EQ(senders_woken.load(), 4);
}

// A consumer that sees the close may drop the channel at once; Close must be done
// with it by then.
TEST(Channel, OwnerMayDestroyTheChannelOnceItSeesTheClose) {
  // Repeated because each round gives the two threads just one chance to overlap in the critical
  // moment.
  for (int i = 0; i < 200; ++i) {
    auto* ch = new Channel<int>(1);
    std::jthread owner([ch] {
      while (!ch->Closed()) std::this_thread::yield();
      delete ch;
    });
    ch->Close();
  }
}

TEST(Channel, CanceledSendDoesNotEnqueue) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  // The sender writes err without a lock, so it may be read only after the join below.
  std::jthread sender([&, c = ctx] { err = ch.Send(c, 2); });
  std::this_thread::sleep_for(10ms);
  cancel();
  sender.join();
  EXPECT_TRUE(err.Is(kErrCanceled)) << err.Text();
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  // An ended context wins even when there is room.
  EXPECT_TRUE(ch.Send(ctx, 3).Is(kErrCanceled));
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Channel, DeadlineWakesABlockedReceiver) {
  Channel<std::string> ch(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = ch.RecvResult(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded));
  // The deadline ended this one receive; the channel itself stays open.
  EXPECT_FALSE(ch.Closed());
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  auto ch = std::make_shared<Channel<int>>(8);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<long long> sum{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      // Background never ends, so the loop stops only when the channel is closed and drained. The
      // value 0 does not stop it, since the optional is tested and not the number.
      while (auto v = ch->Recv(Context::Background())) {
        seen[*v]++;
        sum += *v;
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i)
          ASSERT_TRUE(ch->Send(Context::Background(), p * kPerProducer + i).ok());
      });
    }
  }
  // The producers were joined at the end of their block, so the close refuses none of their sends,
  // and it is what lets the consumers finish.
  ch->Close();
  consumers.clear();
  const long long n = kProducers * kPerProducer;
  // The values are 0 to 7999, as p * 2000 + i never repeats, so the sum must be 8000 * 7999 / 2 =
  // 31996000.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}

TEST(Channel, MoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(Context::Background(), std::make_unique<int>(5)).ok());
  auto v = ch.Recv(Context::Background());
  // Tests both that a value came and that its pointer survived the moves through the queue.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
}

}  // namespace
}  // namespace kestrune
