/*
 * Checks the waits as plain arithmetic, then the run loop against scripted answers with
 * millisecond waits, then a cancel that lands in a wait of minutes. The first two are tables, so a
 * new case is one more row.
 */
#include "internal/base/retry.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ovrin::base {
namespace {

using namespace std::chrono_literals;

TEST(Retry, WaitsGrowAsAsked) {
  struct Case {
    Retry r;
    std::vector<Duration> waits;  // after 1, 2, 3, ... failures
  } cases[] = {
      {{.wait = 1s, .maxWait = 5s}, {1s, 2s, 4s, 5s, 5s}},
      {{.wait = 1s, .maxWait = 5s, .growth = Retry::Growth::Linear}, {1s, 2s, 3s, 4s, 5s, 5s}},
      {{.wait = 3s, .growth = Retry::Growth::Fixed}, {3s, 3s, 3s}},
      {{.wait = 0s}, {0s, 0s}},
  };
  for (auto& c : cases) {
    for (size_t i = 0; i < c.waits.size(); ++i) EXPECT_EQ(c.r.After(int(i) + 1), c.waits[i]) << i;
  }
  // Far along, the doubling is capped rather than overflowing.
  EXPECT_EQ((Retry{.wait = 1s}).After(200), kForever);
  // Six steps reach the cap (2s, 4s, 8s, 16s, 32s, 60s) and end the loop, so a billion failures
  // cost no more than seven.
  EXPECT_EQ((Retry{.wait = 1s, .maxWait = 60s}).After(1 << 30), 60s);
  // Here 1 << 30 exceeds 60s / 1s = 60, so the cap is chosen before any multiplication.
  EXPECT_EQ((Retry{.wait = 1s, .maxWait = 60s, .growth = Retry::Growth::Linear}).After(1 << 30), 60s);
}

TEST(Retry, StopsOnTheAttemptsWord) {
  struct Case {
    int attempts;
    std::vector<Attempt> answers;  // the last one repeats
    RetryEnd end;
    int calls;
  } cases[] = {
      {5, {Attempt::Again, Attempt::Again, Attempt::Done}, RetryEnd::Done, 3},
      {5, {Attempt::Again, Attempt::GiveUp}, RetryEnd::GaveUp, 2},
      {3, {Attempt::Again}, RetryEnd::Exhausted, 3},
      {1, {Attempt::Again}, RetryEnd::Exhausted, 1},
      {0, {Attempt::Again, Attempt::Again, Attempt::Again, Attempt::Again, Attempt::Done}, RetryEnd::Done, 5},
  };
  for (auto& c : cases) {
    std::vector<int> seen;
    Retry r{.attempts = c.attempts, .wait = 1ms};
    RetryEnd end = r.Run(Context::Background(), [&](int n) {
      seen.push_back(n);
      // seen already holds this call, so its size is the call number. With the single answer
      // Again, calls 1, 2 and 3 all read index 0.
      return c.answers[std::min(seen.size(), c.answers.size()) - 1];
    });
    EXPECT_EQ(end, c.end) << c.attempts;
    ASSERT_EQ(int(seen.size()), c.calls);
    for (int i = 0; i < c.calls; ++i) EXPECT_EQ(seen[size_t(i)], i + 1);
  }
}

TEST(Retry, AWaitOfMinutesEndsAtOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal failed;
  std::jthread canceller([&cancel = cancel, failed] {
    failed.Wait(10s);
    // The signal closes inside the attempt, before Run has begun its wait, so a short pause lets
    // it get there.
    std::this_thread::sleep_for(10ms);  // into the wait
    cancel();
  });
  int calls = 0;
  auto start = Clock::now();
  RetryEnd end = Retry{.attempts = 3, .wait = 10min}.Run(ctx, [&](int) {
    ++calls;
    failed.Close();
    return Attempt::Again;
  });
  EXPECT_EQ(end, RetryEnd::Canceled);
  EXPECT_EQ(calls, 1);
  // The full wait would take ten minutes, so finishing within a second shows that the cancel cut
  // it short.
  EXPECT_LT(Clock::now() - start, 1s);

  // An ended context runs no attempt at all.
  EXPECT_EQ(Retry{.attempts = 3}.Run(ctx, [&](int) { return ++calls, Attempt::Done; }), RetryEnd::Canceled);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ovrin::base
