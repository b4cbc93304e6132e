#include "internal/base/poll.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/platform.h"

namespace ovrin::base {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_TRUE(platform::Pipe(fds));
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(Poll, ReportsWhatHappened) {
  Pipe p;
  // Writable at once, not readable before data.
  auto w = Poll(p.w, POLLOUT, Context::Background(), Clock::now() + 5s);
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w & POLLOUT);
  auto none = Poll(p.r, POLLIN, Context::Background(), Clock::now() + 20ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), DeadlineExceeded()));

  ASSERT_EQ(::write(p.w, "x", 1), 1);
  auto r = Poll(p.r, POLLIN, Context::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r & POLLIN);

  char c;
  ASSERT_EQ(::read(p.r, &c, 1), 1);
  p.closeWrite();
  auto hup = Poll(p.r, POLLIN, Context::Background(), Clock::now() + 5s);
  ASSERT_TRUE(hup);
  EXPECT_TRUE(*hup & POLLHUP);
}

TEST(Poll, EndsAtOnceWhenCancelled) {
  Pipe p;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = Poll(p.r, POLLIN, ctx);  // no deadline: only the cancel ends it
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(Canceled()));

  // A context's own time limit ends the wait with its error.
  auto [limited, done] = WithTimeout(Context::Background(), 20ms);
  auto t = Poll(p.r, POLLIN, limited);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().SameAs(DeadlineExceeded()));

  Signal stop;
  std::jthread closer([stop] {
    std::this_thread::sleep_for(20ms);
    stop.Close();
  });
  auto s = Poll(-1, 0, stop);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(Canceled()));
}

// Each thread reuses one wake descriptor: a wait ended by a stop must leave
// it reset, or every later wait on that thread would end at once.
TEST(Poll, LaterWaitsAreNotWokenByAnEarlierStop) {
  Pipe p;
  for (int i = 0; i < 3; ++i) {
    Signal stop;
    std::jthread closer([stop] { stop.Close(); });
    (void)Poll(p.r, POLLIN, stop, Clock::now() + 5s);
  }
  Signal closed;
  closed.Close();
  EXPECT_FALSE(Poll(p.r, POLLIN, closed));

  Signal open;
  auto r = Poll(p.r, POLLIN, open, Clock::now() + 30ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(DeadlineExceeded()));
  ASSERT_EQ(::write(p.w, "x", 1), 1);
  EXPECT_TRUE(Poll(p.r, POLLIN, open, Clock::now() + 5s));
}

}  // namespace
}  // namespace ovrin::base
