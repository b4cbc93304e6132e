// The runner's intervals and limits as values: the loop's, a task's, its
// reporter's and its picture uploader's. The defaults are the product's
// values; tests run the same code with them shortened to milliseconds.
//
//   runner::Timings t;
//   t.cycle = 20ms;                 // the loop polls the service every 20 ms
//   t.reporter.interval = 20ms;
//   runner::Runner r(store, t);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "internal/bambu/watcher.h"
#include "internal/base/context.h"
#include "internal/program/program.h"
#include "internal/terminal/timings.h"
#include "internal/workspace/workspace.h"

namespace ovrin::runner {

using namespace std::chrono_literals;

// The progress reporter's.
struct ReporterTimings {
  base::Duration interval = 3s;    // between sends
  base::Duration sendLimit = 20s;  // time limit of one send
  size_t batch = 20;               // events per send at most
  size_t bodyLimit = 20000;        // longest event body in bytes
};

// The picture uploader's and the folder search's.
struct PictureTimings {
  size_t queue = 16;                  // pictures waiting at most
  size_t perTask = 40;                // pictures uploaded per task at most
  size_t fileLimit = 10485760;        // largest picture file in bytes
  size_t captionLimit = 200;          // longest caption in bytes
  int attempts = 3;                   // per picture
  base::Duration attemptLimit = 60s;  // time limit of one attempt
  base::Duration retryUnit = 5s;      // waits retryUnit × attempts made: 5 s, then 10 s
  size_t found = 8;                   // pictures taken from the folder at most, newest first
  size_t depth = 4;                   // folder levels searched below the work folder
};

// The loop's and the tasks'.
struct Timings {
  base::Duration cycle = 5s;        // between cycles when nothing else applies
  base::Duration backoffUnit = 5s;  // × 2^min(failures, 4) after failed cycles
  base::Duration backoffMax = 60s;
  base::Duration describeAge = 300s;  // a description this old is sent again
  size_t slots = 3;                   // tasks in progress at once
  std::chrono::seconds cleanAge = std::chrono::hours(24 * 14);
  base::Duration folderRetry = 1s;  // while a non-git folder's lock is held
  base::Duration approvalPoll = 2s;
  base::Duration commitLimit = 60s;
  int deliverAttempts = 8;
  base::Duration deliverLimit = 30s;  // per attempt
  base::Duration deliverUnit = 1s;    // waits 1, 2, 4, 8, 16, 20, 20 s
  base::Duration deliverMax = 20s;
  base::Duration devicesInterval = 5s;   // the printers' report loop
  base::Duration devicesRefresh = 300s;  // an unchanged list is sent again
  base::Duration devicesProgress = 60s;  // a change only in progress waits this long
  base::Duration reachable = 20s;        // a print task's wait for its printer
  bambu::WatcherOptions printers;        // the printers' watchers, uploads and starts
  ReporterTimings reporter;
  PictureTimings pictures;
  workspace::Timings workspace;
  program::Timings agents;      // the agents' runs
  terminal::Timings terminals;  // the terminal relay
  // How the loop waits between cycles: false when ctx ended first. Tests
  // replace it to record the delays instead of sleeping through them.
  std::function<bool(const base::Context&, base::Duration)> wait = [](const base::Context& ctx, base::Duration d) {
    return ctx.Sleep(d);
  };
};

}  // namespace ovrin::runner
