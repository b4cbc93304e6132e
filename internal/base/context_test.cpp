/*
 * Tests contexts through their public functions: how ends spread down the tree, which error and
 * cause they leave, how deadlines combine, and when OnDone callbacks run or are withdrawn. The
 * tests use real time and real threads. Short limits trigger the timers, 1h limits stand for
 * deadlines that must not fire during a test, and waits are bounded so that a missing end shows up
 * as a failure.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace ovrin::base {
namespace {

using namespace std::chrono_literals;

// Waits up to 5s, for ends that arrive through a parent or a timer. A lost end then fails the test
// instead of hanging it.
bool endedSoon(const Context& ctx) { return ctx.Done().Wait(5s); }

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Remaining(), kForever);
  EXPECT_FALSE(bg.Done().Wait(10ms));
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_TRUE(bg.Sleep(1ms));
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsTheContextAndItsChildrenOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.IsDone());
  // The grandchild has no direct link to the cancelled node's cancel function; it ends through the
  // callback it registered on child.
  EXPECT_TRUE(endedSoon(grandchild));
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->SameAs(Canceled()));
  EXPECT_TRUE(grandchild.Err()->SameAs(Canceled()));
  EXPECT_EQ(child.Err()->Text(), "context canceled");

  cancelParent();
  EXPECT_TRUE(endedSoon(sibling));
  cancelParent();  // again: nothing changes
  EXPECT_TRUE(parent.Err()->SameAs(Canceled()));

  // A child of an ended context is born ended.
  auto [late, cancelLate] = WithCancel(parent);
  // No wait is needed: registering on a closed Signal runs the callback at once, so late has ended
  // before WithCancel returns.
  EXPECT_TRUE(late.IsDone());
  EXPECT_FALSE(late.Sleep(1s));
}

TEST(Context, CauseIsKeptAndInherited) {
  const Error stop("stopped by the user");
  auto [task, cancel] = WithCancelCause(Context::Background());
  // The 1h limit is far beyond the 5s wait, so an end seen here can only have come from task.
  auto [step, cancelStep] = WithTimeout(task, 1h);
  EXPECT_FALSE(task.Cause());
  cancel(stop);
  cancel(Error("later cause is ignored"));
  ASSERT_TRUE(endedSoon(step));
  EXPECT_TRUE(task.Err()->SameAs(Canceled()));
  EXPECT_TRUE(task.Cause()->SameAs(stop));
  EXPECT_TRUE(step.Err()->SameAs(Canceled()));
  EXPECT_TRUE(step.Cause()->SameAs(stop));

  // Without a cause, the cause is the error.
  auto [plain, cancelPlain] = WithCancel(Context::Background());
  cancelPlain();
  EXPECT_TRUE(plain.Cause()->SameAs(Canceled()));
}

TEST(Context, TimeoutAndDeadline) {
  auto started = Clock::now();
  auto [short_, cancelShort] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(short_.Deadline());
  EXPECT_LE(short_.Remaining(), 30ms);
  EXPECT_TRUE(endedSoon(short_));
  // The start was read before the deadline was computed, so an end sooner than 30ms would mean
  // that the timer fired early.
  EXPECT_GE(Clock::now() - started, 30ms);
  EXPECT_TRUE(short_.Err()->SameAs(DeadlineExceeded()));
  EXPECT_EQ(short_.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(short_.Cause()->SameAs(DeadlineExceeded()));
  EXPECT_EQ(short_.Remaining(), Duration::zero());

  // A child's deadline is the earlier one; the parent's deadline ends it.
  auto [outer, cancelOuter] = WithTimeout(Context::Background(), 40ms);
  auto [inner, cancelInner] = WithTimeout(outer, 1h);
  // The inner limit of 1h loses to the outer 40ms, so both report the very same time point.
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  EXPECT_TRUE(endedSoon(inner));
  EXPECT_TRUE(inner.Err()->SameAs(DeadlineExceeded()));

  // A deadline in the past ends the context at once; cancel before the
  // deadline gives Canceled.
  auto [past, cancelPast] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(endedSoon(past));
  EXPECT_TRUE(past.Err()->SameAs(DeadlineExceeded()));
  auto [later, cancelLater] = WithTimeout(Context::Background(), 1h);
  cancelLater();
  EXPECT_TRUE(later.Err()->SameAs(Canceled()));

  // Sleep ends early when the context ends.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  started = Clock::now();
  EXPECT_FALSE(ctx.Sleep(10s));
  // The sleep should last about 20ms; the 5s bound leaves room for a slow machine and is still
  // well below the full 10s.
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(Context, WithoutCancelOutlivesItsParent) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  Context detached = WithoutCancel(parent);
  // A limited child of a detached context still has its own timer and cancel function, but takes
  // nothing from the original parent.
  auto [limited, cancelLimited] = WithTimeout(detached, 1h);
  EXPECT_FALSE(detached.Deadline());
  cancel();
  // The 20ms wait gives an end that wrongly crossed over time to arrive.
  EXPECT_FALSE(detached.Done().Wait(20ms));
  EXPECT_FALSE(limited.IsDone());
  EXPECT_FALSE(detached.Err());
  cancelLimited();
  EXPECT_TRUE(limited.IsDone());
  EXPECT_FALSE(detached.IsDone());
}

TEST(Context, OnDoneRunsOnceAtCancelOrAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto reg = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  // Read straight after cancel, so the callback must have run before cancel returned.
  EXPECT_EQ(runs, 1);

  // Already ended: runs at once, on this thread.
  std::thread::id where;
  auto late = ctx.OnDone([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());

  // Released before the end: never runs.
  auto [other, cancelOther] = WithCancel(Context::Background());
  bool ran = false;
  {
    // Leaving the scope destroys the Registration, which must withdraw the callback just as
    // Release does below.
    auto gone = other.OnDone([&] { ran = true; });
  }
  auto released = other.OnDone([&] { ran = true; });
  released.Release();
  cancelOther();
  EXPECT_FALSE(ran);
}

TEST(Context, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::jthread canceller([&cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // The callback is known to be running and sleeps for 100ms. If Release returned without waiting,
  // finished would still be false.
  reg.Release();
  EXPECT_TRUE(finished);

  // Releasing from inside the callback itself does not wait for itself.
  auto [self, cancelSelf] = WithCancel(Context::Background());
  // Declared before OnDone is called so that the callback can refer to it, and assigned before
  // cancelSelf runs the callback.
  Registration inner;
  bool ran = false;
  inner = self.OnDone([&] {
    inner.Release();
    ran = true;
  });
  cancelSelf();
  EXPECT_TRUE(ran);
}

TEST(Context, ManyThreadsCancelAndWatchAtOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::atomic<int> ended{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, root = root] {
          // The cancel may come before or after this child is made. An early one leaves the child
          // born ended, and OnDone then counts it at once.
          auto [child, cancelChild] = WithTimeout(root, 1h);
          auto reg = child.OnDone([&] { ++ended; });
          EXPECT_TRUE(child.Done().Wait(5s));
          EXPECT_TRUE(child.Err());
          cancelChild();
        });
      }
      threads.emplace_back([cancel = cancel] { cancel(); });
    }
    // The inner block has joined all the threads, so the count is final: one for each of the 8
    // watchers.
    EXPECT_EQ(ended, 8);
  }
}

}  // namespace
}  // namespace ovrin::base
