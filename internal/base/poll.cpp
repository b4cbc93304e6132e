#include "internal/base/poll.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/platform.h"

namespace ovrin::base {

namespace {

// Each thread keeps one wake descriptor for all its waits: a wait raises it
// only from the callback it registered, and resets it before it returns.
struct threadWake {
  platform::WakeFd fd;
  int err = 0;
  threadWake() {
    if (!platform::OpenWake(fd)) err = errno;
  }
  ~threadWake() { platform::CloseWake(fd); }
  threadWake(const threadWake&) = delete;
  threadWake& operator=(const threadWake&) = delete;
};

int timeoutMs(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounds up, so that 0.3 ms left becomes 1 rather than 0, which would spin until the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return int(std::min<decltype(ms)>(ms, INT_MAX));
}

Error pollError(int err) { return Error(fmt::format("poll: {}", std::strerror(err))); }

enum class ended { ready, stopped, deadline };

// The wait itself; revents is set when it ended ready.
Result<ended> wait(int fd, short events, const Signal& stop, Clock::time_point deadline, short& revents) {
  if (stop.IsClosed()) return ended::stopped;
  thread_local threadWake wake;
  if (wake.err != 0) return Fail(pollError(wake.err));
  const platform::WakeFd w = wake.fd;
  Registration reg = stop.OnClose([w] { platform::RaiseWake(w); });
  Result<ended> out = ended::deadline;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {w.readFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      out = Fail(pollError(errno));
      break;
    }
    if (fds[1].revents != 0) {
      out = ended::stopped;
      break;
    }
    if (n > 0 && fds[0].revents != 0) {
      revents = fds[0].revents;
      out = ended::ready;
      break;
    }
    if (Clock::now() >= deadline) break;  // else woken early by rounding
  }
  reg.Release();  // after this the callback can no longer raise the descriptor
  if (stop.IsClosed()) platform::ResetWake(w);
  return out;
}

Result<short> pollUntil(int fd, short events, const Context& ctx, Clock::time_point deadline) {
  if (auto own = ctx.Deadline(); own && *own < deadline) deadline = *own;
  short revents = 0;
  auto r = wait(fd, events, ctx.Done(), deadline, revents);
  if (!r) return Fail(r.error());
  switch (*r) {
    case ended::ready: return revents;
    case ended::stopped: return Fail(ctx.Err().value_or(Canceled()));
    case ended::deadline: break;
  }
  return Fail(DeadlineExceeded());
}

}  // namespace

Result<short> Poll(int fd, short events, const Signal& stop, Clock::time_point deadline) {
  short revents = 0;
  auto r = wait(fd, events, stop, deadline, revents);
  if (!r) return Fail(r.error());
  switch (*r) {
    case ended::ready: return revents;
    case ended::stopped: return Fail(Canceled());
    case ended::deadline: break;
  }
  return Fail(DeadlineExceeded());
}

Result<short> Poll(int fd, short events, const Context& ctx, Clock::time_point deadline) {
  return pollUntil(fd, events, ctx, deadline);
}

}  // namespace ovrin::base
