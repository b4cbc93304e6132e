#include "internal/base/sync.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace ovrin::base {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread after d.
std::jthread after(Duration d, std::function<void()> fn) {
  return std::jthread([d, fn = std::move(fn)] {
    std::this_thread::sleep_for(d);
    fn();
  });
}

TEST(Signal, ClosesOnceForEveryWaiter) {
  Signal s;
  Signal copy = s;  // the same signal
  EXPECT_FALSE(s.IsClosed());
  EXPECT_FALSE(s.Wait(10ms));
  std::atomic<int> woken{0}, callbacks{0};
  auto reg = s.OnClose([&] { ++callbacks; });
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (s.Wait(5s)) ++woken;
      });
    }
    auto closer = after(20ms, [copy] {
      copy.Close();
      copy.Close();
    });
  }
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(s.Wait(0ms));
  bool now = false;
  auto late = s.OnClose([&] { now = true; });
  EXPECT_TRUE(now);

  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal never;
  auto canceller = after(20ms, [cancel = cancel] { cancel(); });
  EXPECT_FALSE(never.Wait(ctx));
  EXPECT_TRUE(s.Wait(ctx));
}

TEST(Notice, CoalescesAndNeverBlocks) {
  Notice n;
  EXPECT_FALSE(n.Take());
  for (int i = 0; i < 1000; ++i) n.Raise();
  EXPECT_TRUE(n.Take());
  EXPECT_FALSE(n.Take());
  EXPECT_FALSE(n.Wait(10ms));
  auto raiser = after(20ms, [n] { n.Raise(); });
  EXPECT_TRUE(n.Wait(5s));
  EXPECT_FALSE(n.Take());
}

TEST(Queue, BoundedCloseableAndDrained) {
  Queue<std::string> q(2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.TryPush("b"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_FALSE(q.Push("c", 10ms));
  EXPECT_EQ(q.Size(), 2u);

  // A waiting push gets in once there is room.
  auto popper = after(20ms, [q] { EXPECT_EQ(q.TryPop(), "a"); });
  EXPECT_TRUE(q.Push("c", 5s));
  popper.join();

  // A push waiting on a context ends with the context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto canceller = after(20ms, [cancel = cancel] { cancel(); });
  EXPECT_FALSE(q.Push("d", ctx));
  canceller.join();

  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Drained());
  EXPECT_FALSE(q.TryPush("e"));
  EXPECT_FALSE(q.Push("e", 1s));
  EXPECT_EQ(q.Pop(1s), "b");
  EXPECT_EQ(q.Pop(Context::Background()), "c");
  EXPECT_TRUE(q.Drained());
  EXPECT_EQ(q.Pop(5s), std::nullopt);  // at once: closed and empty
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);

  Queue<int> empty(0);
  EXPECT_EQ(empty.Capacity(), 1u);
  EXPECT_EQ(empty.Pop(10ms), std::nullopt);
  auto [popCtx, cancelPop] = WithCancel(Context::Background());
  auto stopper = after(20ms, [cancelPop = cancelPop] { cancelPop(); });
  EXPECT_EQ(empty.Pop(popCtx), std::nullopt);
}

TEST(Queue, ProducersAndConsumersLoseNothing) {
  Queue<int> q(4);
  std::atomic<long> sum{0};
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([q, p] {
        for (int i = 1; i <= 500; ++i) EXPECT_TRUE(q.Push(p * 1000 + i, Context::Background()));
      });
    }
    for (int c = 0; c < 2; ++c) {
      threads.emplace_back([q, &sum] {
        while (auto v = q.Pop(Context::Background())) sum += *v;
      });
    }
    std::this_thread::sleep_for(1ms);
    for (int p = 0; p < 3; ++p) threads[p].join();
    q.Close();
  }
  long want = 0;
  for (int p = 0; p < 3; ++p) {
    for (int i = 1; i <= 500; ++i) want += p * 1000 + i;
  }
  EXPECT_EQ(sum, want);
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Wait(0ms));
  wg.Add(3);
  // Two are done at once, the last only once released: however slow the
  // machine, the group is not done before then.
  Signal release;
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&wg, release, last = i == 2] {
      if (last) release.Wait(5s);
      wg.Done();
    });
  }
  EXPECT_FALSE(wg.Wait(10ms));
  release.Close();
  EXPECT_TRUE(wg.Wait(5s));
  wg.Wait();
}

TEST(Threads, JoinsEveryThreadIncludingNestedOnes) {
  std::atomic<int> done{0};
  {
    Threads threads;
    for (int i = 0; i < 5; ++i) {
      threads.Go([&] {
        std::this_thread::sleep_for(10ms);
        threads.Go([&] {
          std::this_thread::sleep_for(10ms);
          ++done;
        });
        ++done;
      });
    }
    threads.Wait();
    EXPECT_EQ(done, 10);
    EXPECT_EQ(threads.Running(), 0u);
  }

  // Finished threads are reaped as new ones start; the destructor joins the rest.
  std::atomic<int> ran{0};
  {
    Threads threads;
    for (int i = 0; i < 200; ++i) threads.Go([&] { ++ran; });
    Signal release;
    threads.Go([release] { release.Wait(5s); });
    EXPECT_GE(threads.Running(), 1u);
    release.Close();
  }
  EXPECT_EQ(ran, 200);
}

TEST(Threads, ACaptureReleasedByTheThreadMayStartAnother) {
  // The last reference to an object that starts a thread when destroyed is
  // held by a finished thread's function: reaping must not deadlock on it.
  Threads threads;
  std::atomic<bool> second{false};
  struct StartsOnDestroy {
    Threads* threads;
    std::atomic<bool>* flag;
    ~StartsOnDestroy() {
      std::this_thread::sleep_for(50ms);  // until the owner reaps
      threads->Go([f = flag] { *f = true; });
    }
  };
  auto obj = std::make_shared<StartsOnDestroy>(StartsOnDestroy{&threads, &second});
  threads.Go([obj] {});
  obj.reset();
  std::this_thread::sleep_for(20ms);
  threads.Go([] {});
  threads.Wait();
  EXPECT_TRUE(second);
}

TEST(Threads, AFaultEndsItsThreadAloneAndAFailedStartIsAnError) {
  std::vector<std::string> lines;
  Mutex mu;
  auto old = SetLogSink([&](std::string_view l) {
    MutexLock g(mu);
    lines.emplace_back(l);
  });
  {
    Threads threads;
    ASSERT_TRUE(threads.Start([] { throw std::runtime_error("a reply of the wrong type\nforged"); }));
    threads.Go([] { throw 7; });
    auto t = StartThread([] { throw std::bad_alloc(); });
    ASSERT_TRUE(t);
  }
  SetLogSink(old);
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("a thread stopped at a fault: a reply of the wrong type\\nforged",
                                                     "a thread stopped at a fault of an unknown kind",
                                                     "a thread stopped at a fault: std::bad_alloc"));

  // Without a thread to be had (a child process under a limit of no more
  // processes for its user), starting one is an error, not an end.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(11);
    auto t = StartThread([] {});
    if (t || t.error().Text() != "a thread could not be started: Resource temporarily unavailable") ::_exit(12);
    Threads threads;
    bool ran = false;
    auto r = threads.Start([&] { ran = true; });
    if (r || ran) ::_exit(13);
    try {
      threads.Go([] {});
      ::_exit(14);
    } catch (const std::system_error&) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WaitFirst, PicksTheFirstReadyItem) {
  Signal a, b;
  Notice n;
  Queue<int> q(1);

  EXPECT_EQ(WaitFirst({On(a), On(b)}, 10ms), -1);
  EXPECT_EQ(WaitFirst({On(a), On(b)}, Duration::zero()), -1);
  b.Close();
  a.Close();
  EXPECT_EQ(WaitFirst({On(a), On(b)}), 0);  // ties go to the earlier item
  EXPECT_EQ(WaitFirst({On(Signal()), On(b)}), 1);

  // A notice is taken only by the wait that picks it.
  n.Raise();
  EXPECT_EQ(WaitFirst({On(a), On(n)}), 0);
  EXPECT_EQ(WaitFirst({On(n), On(a)}), 0);
  EXPECT_FALSE(n.Take());

  // Wakes on a later notice, a push, a close, a cancel, a timer.
  auto raiser = after(20ms, [n] { n.Raise(); });
  EXPECT_EQ(WaitFirst({On(Signal()), On(n)}, 5s), 1);
  auto pusher = after(20ms, [q] { q.TryPush(1); });
  EXPECT_EQ(WaitFirst({On(Signal()), OnReadable(q)}, 5s), 1);
  EXPECT_EQ(WaitFirst({OnWritable(q)}, 10ms), -1);
  auto popper = after(20ms, [q] { q.TryPop(); });
  EXPECT_EQ(WaitFirst({OnWritable(q)}, 5s), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto canceller = after(20ms, [cancel = cancel] { cancel(); });
  EXPECT_EQ(WaitFirst({On(Signal()), On(ctx)}, 5s), 1);

  auto started = Clock::now();
  EXPECT_EQ(WaitFirst({On(Signal()), At(started + 30ms)}, 5s), 1);
  EXPECT_GE(Clock::now() - started, 30ms);
  EXPECT_EQ(WaitFirst({At(Clock::now() - 1s)}), 0);
  // The time limit comes first when the timer is later.
  EXPECT_EQ(WaitFirst({At(Clock::now() + 1h)}, 20ms), -1);
}

TEST(Mutex, IsHeldForItsHolderAloneAndAgainAfterAWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* notHeld = "a mutex was not held where it must be";
  Mutex mu;
  CondVar cv;
  EXPECT_DEATH(mu.AssertHeld(), notHeld);
  {
    MutexLock l(mu);
    mu.AssertHeld();
    // The wait gives the mutex up and holds it again.
    EXPECT_FALSE(cv.WaitUntil(mu, Clock::now() + 5ms));
    mu.AssertHeld();
    l.Unlock();
    EXPECT_DEATH(mu.AssertHeld(), notHeld);
    l.Lock();
    mu.AssertHeld();
  }
  // Held by another thread is not held by this one.
  Signal locked, done;
  std::jthread other([&] {
    MutexLock l(mu);
    locked.Close();
    done.Wait(5s);
  });
  ASSERT_TRUE(locked.Wait(5s));
  EXPECT_DEATH(mu.AssertHeld(), notHeld);
  done.Close();
}

}  // namespace
}  // namespace ovrin::base
