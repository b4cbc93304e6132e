// Retry: attempts of one operation with waits between them that end at once
// when the Context ends. Delivery of outcomes, picture uploads and the runner
// loop's back-off use it; each takes its attempts and waits from its own
// timings, so tests run the same code at millisecond scale.
//
//   base::Retry r{.attempts = 8, .wait = 1s, .maxWait = 30s};   // 1, 2, 4, ... 30 s
//   auto end = r.Run(ctx, [&](int attempt) {
//     auto sent = client.Finish(ctx, id, outcome);
//     if (sent) return base::Attempt::Done;
//     if (base::StatusOf(sent.error()) == 401) return base::Attempt::GiveUp;
//     return base::Attempt::Again;
//   });
//   if (end == base::RetryEnd::Canceled) ...       // ctx ended during a wait or an attempt
#pragma once

#include "internal/base/context.h"
#include "internal/base/function_ref.h"
#include "internal/base/sync.h"

namespace ovrin::base {

// What one attempt says.
enum class Attempt {
  Done,    // it succeeded: stop
  Again,   // it failed and may be tried again
  GiveUp,  // it failed for good: stop
};

// How a Run ended.
enum class RetryEnd {
  Done,       // an attempt succeeded
  GaveUp,     // an attempt gave up
  Exhausted,  // every attempt failed
  Canceled,   // the Context ended before an attempt succeeded
};

struct Retry {
  // How the wait grows with each failure.
  enum class Growth {
    Double,  // wait, 2 × wait, 4 × wait, ...
    Linear,  // wait, 2 × wait, 3 × wait, ...
    Fixed,   // wait every time
  };

  int attempts = 1;             // tries in all; 0 or less: no limit (until the Context ends)
  Duration wait{};              // the wait after the first failure
  Duration maxWait = kForever;  // no wait is longer than this
  Growth growth = Growth::Double;

  // The wait after the nth failure in a row (n >= 1), capped at maxWait.
  Duration After(int failures) const;

  // Calls attempt(1), attempt(2), ... until one returns Done or GiveUp or
  // the attempts run out, waiting After(n) after the nth failure. The wait
  // ends at once when ctx ends; an attempt that returns after ctx ended
  // with Again ends the run as Canceled. The attempt runs on the calling
  // thread; it should watch ctx itself while it works.
  RetryEnd Run(const Context& ctx, FunctionRef<Attempt(int attempt)> attempt) const;
};

}  // namespace ovrin::base
