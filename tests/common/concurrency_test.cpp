#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "common/channel.h"
#include "common/context.h"
#include "common/signals.h"
#include "common/waitgroup.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

TEST(Channel, RendezvousSendWaitsForReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  // The item is offered, yet the sender cannot finish before somebody takes it.
  while (ch.size() == 0) std::this_thread::yield();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.send(i));
  EXPECT_FALSE(ch.trySend(9));  // full
  ch.close();
  EXPECT_FALSE(ch.send(10));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.recv(), i);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> in, out;
  auto receiver = std::async(std::launch::async, [&] { return in.recv(); });
  auto sender = std::async(std::launch::async, [&] { return out.send(1); });
  while (in.receiversWaiting() == 0 || out.size() == 0) std::this_thread::yield();  // both blocked
  in.close();
  out.close();
  EXPECT_EQ(receiver.get(), std::nullopt);
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(out.size(), 0u);  // the unsent item was withdrawn
}

TEST(Channel, CancellationWakesWaiters) {
  {
    Channel<int> ch;
    auto ctx = Context::background();
    auto receiver = std::async(std::launch::async, [&] {
      int v;
      return ch.recvUntil(v, Channel<int>::Clock::time_point::max(), ctx.get());
    });
    while (ch.receiversWaiting() == 0) std::this_thread::yield();
    ctx->cancel();
    EXPECT_EQ(receiver.get(), ChannelStatus::Cancelled);
  }
  {
    Channel<int> ch;
    auto ctx = Context::background();
    auto sender = std::async(std::launch::async, [&] { return ch.send(5, ctx.get()); });
    while (ch.size() == 0) std::this_thread::yield();  // offered, waiting for a taker
    ctx->cancel();
    EXPECT_FALSE(sender.get());
    EXPECT_EQ(ch.size(), 0u);
  }
}

// A receiver that gets its item while the context is being cancelled returns and destroys the
// channel; the cancel callback that wakes the channel must be over by then.
TEST(Channel, CancelRacingTheLastReceiveLeavesTheChannelAlone) {
  for (int round = 0; round < 2000; ++round) {
    auto ctx = Context::background();
    auto ch = std::make_unique<Channel<int>>(1);
    std::atomic<bool> go{false};
    std::thread receiver([&] {
      while (!go) std::this_thread::yield();
      int v;
      ch->recvFor(v, 10s, ctx.get());
      ch.reset();
    });
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      ctx->cancel();
    });
    ch->send(round);
    go = true;
    receiver.join();
    canceller.join();
  }
}

TEST(Channel, RecvForTimesOutAndTrySendNeedsWaitingReceiver) {
  Channel<int> ch;
  int v = 0;
  EXPECT_EQ(ch.recvFor(v, 10ms), ChannelStatus::Timeout);
  EXPECT_FALSE(ch.trySend(1));  // nobody waits on an unbuffered channel
  auto receiver = std::async(std::launch::async, [&] { return ch.recv(); });
  while (!ch.trySend(2)) std::this_thread::yield();
  EXPECT_EQ(receiver.get(), 2);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(4);
  constexpr int kPerProducer = 2000, kProducers = 4;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ch.send(i);
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.recv()) sum += *v;
    });
  }
  for (auto& t : threads) t.join();
  ch.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sum.load(), long(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Context, ParentCancelsChildrenAndRunsCallbacksOnce) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  auto grandchild = Context::withCancel(child);
  int calls = 0;
  child->onCancel([&] { ++calls; });
  uint64_t removed = child->onCancel([&] { calls += 100; });
  child->removeOnCancel(removed);
  root->cancel();
  root->cancel();
  EXPECT_TRUE(child->cancelled());
  EXPECT_TRUE(grandchild->cancelled());
  EXPECT_EQ(calls, 1);
  // A callback added after cancellation runs at once.
  EXPECT_EQ(child->onCancel([&] { ++calls; }), 0u);
  EXPECT_EQ(calls, 2);
  // A child of a cancelled parent starts cancelled.
  EXPECT_TRUE(Context::withCancel(root)->cancelled());
}

// Removal waits for a callback that is running on another thread, and returns at once when the
// callback removes itself.
TEST(Context, RemovalWaitsForARunningCallback) {
  auto ctx = Context::background();
  std::atomic<bool> entered{false}, removing{false}, finished{false};
  uint64_t id = ctx->onCancel([&] {
    entered = true;
    while (!removing) std::this_thread::yield();
    auto until = std::chrono::steady_clock::now() + 20ms;  // work that outlasts the removal call
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&] { ctx->cancel(); });
  while (!entered) std::this_thread::yield();
  removing = true;
  ctx->removeOnCancel(id);
  EXPECT_TRUE(finished.load());
  canceller.join();

  auto other = Context::background();
  uint64_t self = 0;
  bool ran = false;
  self = other->onCancel([&] {
    other->removeOnCancel(self);
    ran = true;
  });
  other->cancel();
  EXPECT_TRUE(ran);
}

// A child dropped inside its parent's cancellation (the last reference was the callback's) takes
// its hook away from the very callback that runs; that must not wait on itself.
TEST(Context, ChildReleasedByItsOwnCancelCallback) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  bool seen = false;
  child->onCancel([&seen, &child] {
    seen = true;
    child.reset();
  });
  root->cancel();
  EXPECT_TRUE(seen);
  EXPECT_EQ(child, nullptr);
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  child->cancel();
  EXPECT_FALSE(root->cancelled());
  EXPECT_FALSE(root->waitFor(0ms));  // a live context: the wait ends without a cancellation
  auto waiter = std::async(std::launch::async, [&] { root->wait(); });
  root->cancel();
  waiter.get();
}

TEST(WaitGroup, WaitsForAllTasks) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    wg.add();
    ts.emplace_back([&, open] {
      open.wait();  // held until the waiter below has been started
      ++done;
      wg.done();
    });
  }
  std::thread opener([&] { gate.set_value(); });
  wg.wait();
  EXPECT_EQ(done.load(), 4);
  opener.join();
  for (auto& t : ts) t.join();
}

TEST(InterruptedContext, SigtermCancels) {
  auto parent = Context::background();
  auto ctx = makeInterruptedContext(parent);
  EXPECT_FALSE(ctx->cancelled());
  std::raise(SIGTERM);
  EXPECT_TRUE(ctx->waitFor(5s));
  EXPECT_FALSE(parent->cancelled());
}

}  // namespace
}  // namespace vyr
