// The progress reporter of one task. It collects the task's events (agent
// messages, tool calls, notices, picture references), numbers them from 0 and
// sends them in batches at a fixed interval. Every send, even an empty one, is
// the task's sign of life at the service and the way a stop reaches the
// runner: a stop answer (or 401/404, the service no longer has the task for
// this runner) cancels the task's context with StopCause().
//
// Task execution makes one per task, starts it, feeds it from the agent's
// callbacks and closes it before delivering the outcome; closing sends
// whatever is still waiting.
//
//   auto [task, cancel] = base::WithCancelCause(loop);
//   runner::reporter rep(client, t.ID, cancel, timings.reporter);
//   rep.start();                       // or run rep.loop() on a thread of your own
//   rep.add("text", "Looking at the tests.");
//   ...
//   rep.close();                       // last sends; then deliver the outcome
//
// Sends run under contexts of their own (never the task's), so a stopped task
// still reports its last events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/runner/stop.h"
#include "internal/runner/timings.h"

namespace ovrin::runner {

class reporter {
 public:
  // stop cancels the task's context with a cause; it is called with
  // StopCause() (possibly more than once, from the sending thread).
  reporter(api::Client client, int64_t id, base::CancelCauseFunc stop, ReporterTimings t = {});
  reporter(const reporter&) = delete;
  reporter& operator=(const reporter&) = delete;
  // Closes the reporter (see close) when start() was called; a reporter
  // whose loop runs on the caller's thread must be closed before it goes.
  ~reporter();

  // Adds an event of kind with body trimmed and clipped to the body limit;
  // a body of only white space is dropped and takes no number. Any thread;
  // never waits for the network.
  void add(const std::string& kind, const std::string& body);
  // Adds an "image" event for an uploaded picture: body the caption (or
  // "Picture" when empty), image the picture's identifier. Any thread.
  void addPicture(const std::string& caption, const std::string& id);
  // Sets the agent's session identifier, sent with every later batch.
  void session(const std::string& id);

  // Starts loop on a thread the reporter owns (joined by close). Call once.
  void start();
  // The sending loop: sends a batch every interval until close, then sends
  // until nothing more is waiting or a send fails for another reason than a
  // refusal. Runs at most once per reporter: a second call, or a call after
  // close has begun, returns at once.
  void loop();

  // Sends one batch (the oldest waiting events, at most `batch`, possibly
  // none). True when it was accepted or refused (422) and more events are
  // waiting; false otherwise, so "while (flush())" sends everything that can
  // be sent. Concurrent calls are taken one after another.
  bool flush();

  // Ends the loop after its last sends and waits for it. When no loop ran,
  // close does the last sends itself. Idempotent; any thread but the loop's.
  void close();

 private:
  void finalSends();

  api::Client client_;
  int64_t id_;
  base::CancelCauseFunc stop_;
  ReporterTimings t_;
  base::Signal quit_;
  base::Signal done_;
  std::atomic<bool> claimed_{false};  // the loop (or close) has taken the sending role

  // One send at a time, so that batches leave pending_ in order: held over
  // the send, it guards no field.
  base::Mutex flushMu_;
  base::Mutex mu_;  // never held during a send
  int64_t next_ OVRIN_GUARDED_BY(mu_) = 0;
  std::string sessionID_ OVRIN_GUARDED_BY(mu_);
  std::deque<api::Event> pending_ OVRIN_GUARDED_BY(mu_);

  std::jthread thread_;
};

}  // namespace ovrin::runner
