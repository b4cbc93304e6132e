// One process-wide timer thread that runs short callbacks at points in time.
// Contexts with deadlines and timer waitables use it; module code uses those.
#pragma once

#include <functional>

#include "internal/base/sync.h"

namespace ovrin::base {

class Timers {
 public:
  // Runs fn on the timer thread at `when` (soon, when it has passed). fn must
  // be short and must not block. Releasing the registration cancels it, and
  // waits when fn is running at that moment.
  static Registration Schedule(Clock::time_point when, std::function<void()> fn);
};

}  // namespace ovrin::base
