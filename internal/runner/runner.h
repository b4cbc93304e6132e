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

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/program/program.h"
#include "internal/runner/pictures.h"
#include "internal/runner/printers.h"
#include "internal/runner/reporter.h"
#include "internal/terminal/timings.h"
#include "internal/workspace/workspace.h"

namespace ovrin::runner {

using namespace std::chrono_literals;

struct State {
  bool Online = false;
  bool Paused = false;
  std::string Problem;
  std::vector<api::Task> Tasks;
  std::vector<std::string> Terminals;
  std::vector<api::Device> Printers;
  bool operator==(const State&) const = default;
};

// The loop's and the tasks' intervals and limits; the defaults are the
// product's values, tests shorten them.
struct Timings {
  base::Duration cycle = 5s;           // between cycles when nothing else applies
  base::Duration backoffUnit = 5s;     // × 2^min(failures, 4) after failed cycles
  base::Duration backoffMax = 60s;
  base::Duration describeAge = 300s;   // a description this old is sent again
  size_t slots = 3;                    // tasks in progress at once
  std::chrono::seconds cleanAge = std::chrono::hours(24 * 14);
  base::Duration folderRetry = 1s;     // while a non-git folder's lock is held
  base::Duration approvalPoll = 2s;
  base::Duration commitLimit = 60s;
  int deliverAttempts = 8;
  base::Duration deliverLimit = 30s;   // per attempt
  base::Duration deliverUnit = 1s;     // waits 1, 2, 4, 8, 16, 20, 20 s
  base::Duration deliverMax = 20s;
  base::Duration devicesInterval = 5s;  // the printers' report loop
  base::Duration devicesRefresh = 300s;  // an unchanged list is sent again
  base::Duration devicesProgress = 60s;  // a change only in progress waits this long
  base::Duration reachable = 20s;        // a print task's wait for its printer
  bambu::WatcherOptions printers;        // the printers' watchers, uploads and starts
  ReporterTimings reporter;
  PictureTimings pictures;
  program::Timings agents;             // the agents' runs
  terminal::Timings terminals;         // the terminal relay
  // How the loop waits between cycles: false when ctx ended first. Tests
  // replace it to record the delays instead of sleeping through them.
  std::function<bool(const base::Context&, base::Duration)> wait = [](const base::Context& ctx, base::Duration d) {
    return ctx.Sleep(d);
  };
};

// "this machine is not connected to Ovrin; run `ovrin-runner login`",
// recognised by identity (base::Is).
const base::Error& NotConnected();

class Runner {
 public:
  explicit Runner(config::Store store, Timings timings = {});
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the loop until ctx ends (Ok), the machine is not paired or its token
  // is refused (NotConnected()), or it cannot start (that error). Tasks still
  // going when it ends are delivered as failed before it returns.
  base::Result<void> Run(const base::Context& ctx);

  // A copy of the state (any thread).
  runner::State State() const;
  // Sets the change callback; called outside the lock after real changes.
  void SetChanged(std::function<void(const runner::State&)> changed);
  void SetPaused(bool paused);

  // Applies change to the state and announces it when it really changed.
  void update(const std::function<void(runner::State&)>& change);

  // --- task execution (used by the loop, the terminal host and print tasks)
  void work(const base::Context& loop, const api::Client& client, const config::Config& cfg, const api::Task& task);
  api::Outcome doCode(const base::Context& ctx, const api::Client& client, reporter& rep, const config::Config& cfg,
                      const api::Task& task);
  base::Result<workspace::Workspace> prepare(const base::Context& ctx, const std::string& server,
                                             const std::string& folder, const api::Task& task) const;
  std::shared_ptr<std::mutex> folderLock(const std::string& path);
  void deliver(const api::Client& client, int64_t id, api::Outcome outcome) const;
  // The printers' reporting loop (until ctx ends) and print tasks.
  void reportDevices(const base::Context& ctx);
  api::Outcome print(const base::Context& ctx, const api::Client& client, reporter& rep, const config::Config& cfg,
                     const api::Task& task);

  const Timings& timings() const { return timings_; }
  const config::Store& store() const { return store_; }

 private:
  struct Loop;
  base::Result<void> unpaired();

  config::Store store_;
  Timings timings_;
  mutable std::mutex mu_;
  runner::State state_;
  std::function<void(const runner::State&)> changed_;
  std::map<std::string, std::shared_ptr<std::mutex>> folders_;
  printers printers_;
};

// The folder a task names: "" when none; error "the folder %q is not allowed
// on this machine".
base::Result<std::string> folderPath(const config::Config& cfg, const api::Task& task);

// The agent's system context.
std::string systemContext(const workspace::Workspace& ws, bool isolated, bool bridge,
                          const std::vector<std::string>& printerLines);

// The outcome of a task that failed before its agent ran.
api::Outcome earlyFailure(const api::Task& task, const std::string& text);

}  // namespace ovrin::runner
