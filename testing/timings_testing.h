// The modules' timings at millisecond scale, for the tests that run the
// product's own loops: one place for each, so that the tests of a module
// and the end-to-end tests above it run the same fast values. Each module's
// Timings struct stays in the module with the product's values; a test that
// needs one value otherwise changes it on the copy it gets here.
//
//   runner::Runner r(*store, test::FastRunner());
//   auto t = test::FastRunner();
//   t.deliverAttempts = 2;
#pragma once

#include <chrono>

#include "internal/runner/timings.h"
#include "internal/terminal/timings.h"

namespace ovrin::test {

using namespace std::chrono_literals;

// The runner's loop, its tasks, reporter, pictures and agents at millisecond
// scale. Agents that ignore their stop are killed after 300 ms, not 10 s.
inline runner::Timings FastRunner() {
  runner::Timings t;
  t.cycle = 20ms;
  t.backoffUnit = 10ms;
  t.backoffMax = 120ms;
  t.folderRetry = 10ms;
  t.approvalPoll = 10ms;
  t.deliverUnit = 1ms;
  t.deliverMax = 5ms;
  t.devicesInterval = 50ms;
  t.reporter.interval = 20ms;
  t.pictures.retryUnit = 1ms;
  t.agents.grace = t.agents.interrupt = 300ms;
  return t;
}

// The terminal relay's retries, checks and pings at millisecond scale; the
// waits on a peer's answer stay long enough for a loaded machine.
inline terminal::Timings FastTerminal() {
  terminal::Timings t;
  t.retry = 20ms;
  t.maxRetry = 100ms;
  t.notOffered = 200ms;
  t.steady = 10s;
  t.watch = 20ms;
  t.ping = 200ms;
  t.greet = 5s;
  t.hello = 2s;
  t.write = 5s;
  t.mc = mc::Timings{.hello = 5s, .call = 10s, .close = 500ms, .grace = 500ms};
  return t;
}

}  // namespace ovrin::test
