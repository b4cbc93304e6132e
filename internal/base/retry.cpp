/*
 * Runs attempts on the calling thread, looking at the context before each one and sleeping between
 * them for a time computed from the failure count.
 */
#include "internal/base/retry.h"

namespace ovrin::base {

Duration Retry::After(int failures) const {
  if (failures < 1 || wait <= Duration::zero()) return Duration::zero();
  Duration d = wait;
  switch (growth) {
    case Growth::Fixed: break;
    case Growth::Linear:
      // wait × failures without overflowing.
      d = failures > maxWait / wait ? maxWait : wait * failures;
      break;
    case Growth::Double:
      // With wait 1 s and maxWait 30 s: 1, 2, 4, 8, 16, then 30, since 16 exceeds half the cap;
      // doubling thus cannot overflow.
      for (int i = 1; i < failures && d < maxWait; ++i) d = d > maxWait / 2 ? maxWait : d * 2;
      break;
  }
  return std::min(d, maxWait);
}

RetryEnd Retry::Run(const Context& ctx, FunctionRef<Attempt(int)> attempt) const {
  for (int n = 1;; ++n) {
    if (ctx.IsDone()) return RetryEnd::Canceled;
    switch (attempt(n)) {
      case Attempt::Done: return RetryEnd::Done;
      case Attempt::GiveUp: return RetryEnd::GaveUp;
      case Attempt::Again: break;
    }
    if (attempts > 0 && n >= attempts) return ctx.IsDone() ? RetryEnd::Canceled : RetryEnd::Exhausted;
    if (!ctx.Sleep(After(n))) return RetryEnd::Canceled;
  }
}

}  // namespace ovrin::base
