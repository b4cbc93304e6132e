// The one wait on a file descriptor: until the descriptor is ready for the
// events asked for, a Context ends (or a Signal closes), or a deadline
// passes, whichever comes first. Every blocking read, write or connect on a
// pipe or socket goes through it, so that each such wait has its time limit
// and ends at once on cancellation.
//
//   auto ready = base::Poll(fd, POLLIN, ctx, base::Clock::now() + 30s);
//   if (!ready) return Fail(ready.error());  // ctx's error, or DeadlineExceeded()
//   // *ready holds what happened: POLLIN, POLLHUP, POLLERR, ...
#pragma once

#include <poll.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace ovrin::base {

inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Waits until fd is ready for events (POLLIN, POLLOUT) and returns the events
// that happened. A negative fd waits for the end of the wait alone. Errors:
// ctx's error when it ends first (its own deadline counts), DeadlineExceeded()
// when deadline passes first, "poll: ..." when the system refuses the wait.
// Any thread may call it.
Result<short> Poll(int fd, short events, const Context& ctx, Clock::time_point deadline = kNoDeadline);
// As above, ending with Canceled() when stop closes first.
Result<short> Poll(int fd, short events, const Signal& stop, Clock::time_point deadline = kNoDeadline);

}  // namespace ovrin::base
