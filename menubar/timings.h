// The application's intervals and limits, windowed or headless. The defaults
// are the product's; OVRIN_TIMINGS can shorten the polling intervals for a
// run of the whole application (the browser tests drive it as a user would,
// and wait on nothing but these):
//
//   OVRIN_TIMINGS="supervise=100ms cycle=100ms report=100ms" ovrin-runner
//
// Names: supervise (the supervisor's check), watch (the approval inbox's
// fetch), pairing (the unit of the pairing poll: the service's interval is
// counted in it), cycle (the runner's claim cycle), backoff (the unit of its
// back-off after failures; the longest wait stays 12 times it, at most the
// product's), report (between event sends), approvals (the runner's poll of
// a question), devices (between printer reports). Values are whole numbers
// of ms or s.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/runner.h"

namespace ovrin::menubar {

using namespace std::chrono_literals;

struct AppTimings {
  base::Duration supervise = 3s;    // the supervisor's check
  base::Duration watch = 3s;        // the approval watcher's fetch
  base::Duration quitWait = 20s;    // for the supervisor at quit
  base::Duration pairingUnit = 1s;  // the pairing poll waits interval × this
  base::Duration updateEvery = 24h;
  base::Duration discoverFor = 8s;  // how long the printer search listens
  bambu::DiscoverOptions discover;
  runner::Timings runner;
};

// The timings with the intervals the list names replaced. Error: a name
// that is not one of the above, or a value that is not a positive whole
// number of ms or s ("OVRIN_TIMINGS: cycle=5m is not ...").
base::Result<AppTimings> ParseTimings(std::string_view list, AppTimings t = {});

// The timings of this process: the product's, with OVRIN_TIMINGS applied;
// a bad OVRIN_TIMINGS is logged and left out.
AppTimings TimingsFromEnvironment();

}  // namespace ovrin::menubar
