// The runner: while the machine is paired, its loop (Run) keeps the machine's
// description up to date at the service, claims tasks and works up to three
// at once, each on a thread of its own, and backs off while the service
// cannot be reached. Around the loop it hosts the terminal relay and the
// printers' reporting. Its small State is what the panel (or the headless
// application's log) shows; the change callback hears of every real change.
//
//   runner::Runner r(store);
//   r.SetChanged([](const runner::State& s) { ... });   // before Run
//   auto err = r.Run(ctx);        // Ok when ctx ended; NotConnected() when unpaired
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/runner/timings.h"

namespace ovrin::runner {

// An agent installed here, as the panel lists it.
struct Agent {
  std::string Name;
  std::string Login;  // how the user is logged in; empty when it cannot take tasks
  std::string Why;    // with no Login: what keeps it from taking tasks
  bool operator==(const Agent&) const = default;
};

// A task that ended lately.
struct Ended {
  int64_t ID = 0;
  std::string Prompt;
  std::string Status;  // "succeeded", "failed" or "cancelled"
  std::string Error;   // why it failed, when it did
  bool operator==(const Ended&) const = default;
};

// How many ended tasks State keeps.
inline constexpr size_t kRecentTasks = 5;

// What the panel shows of the runner.
struct State {
  bool Online = false;                 // the last cycle reached the service
  bool Paused = false;                 // no new task is claimed
  std::string Problem;                 // the loop's last error, or empty
  std::vector<api::Task> Tasks;        // in progress, in the order they started
  std::vector<std::string> Terminals;  // titles of the terminals open from a browser
  std::vector<api::Device> Printers;   // as last reported
  // What waits in memory for room on the disk ("the pairing", "the result
  // of task 12"); empty when everything is saved.
  std::vector<std::string> Unsaved;
  std::optional<std::vector<Agent>> Agents;  // the installed agents, once looked for
  std::vector<Ended> Recent;                 // the last few ended tasks, newest first
  bool operator==(const State&) const = default;
};

// "this machine is not connected to Ovrin; run `ovrin-runner login`",
// recognised by identity (base::Is).
const base::Error& NotConnected();

class Runner {
 public:
  explicit Runner(config::Store store, Timings timings = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the loop until ctx ends (Ok), the machine is not paired or its token
  // is refused (NotConnected()), or it cannot start (that error). Tasks still
  // going when it ends are delivered as failed before it returns; an outcome
  // the service could not take is kept and sent by the next Run.
  base::Result<void> Run(const base::Context& ctx);

  // A copy of the state (any thread).
  runner::State State() const;
  // Sets the change callback; called outside the lock after real changes.
  void SetChanged(std::function<void(const runner::State&)> changed);
  void SetPaused(bool paused);
  // Pauses a running runner and resumes a paused one, in one step.
  void FlipPaused();

  // The loop's and the tasks' workings (internal.h).
  struct engine;

 private:
  std::unique_ptr<engine> engine_;
};

}  // namespace ovrin::runner
