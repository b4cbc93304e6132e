// Attempts for work that must be tried even while the runner quits (an
// outcome, a picture), whose waits between attempts must not hold a quit up.
#pragma once

#include "internal/base/context.h"
#include "internal/base/function_ref.h"
#include "internal/base/retry.h"

namespace ovrin::runner {

// Runs r's attempts; the waits between them end when hurry ends (the loop's
// context: a quit or a restart), but the first attempt is made even when
// hurry has ended already.
inline base::RetryEnd attemptAtLeastOnce(const base::Context& hurry, const base::Retry& r,
                                         base::FunctionRef<base::Attempt(int)> attempt) {
  auto made = base::WithCancel(base::WithoutCancel(hurry));
  const base::Context& waits = made.first;
  base::CancelFunc stop = made.second;
  base::Registration ended;
  auto end = r.Run(waits, [&](int n) {
    if (n == 1) ended = hurry.OnDone([stop] { stop(); });
    return attempt(n);
  });
  stop();
  return end;
}

}  // namespace ovrin::runner
