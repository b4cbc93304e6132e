// The runner's workings behind its public face: the state and its one update
// function, the execution of a task, the delivery of its outcome, and the
// printers' side. Only the runner module's own files include this.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/config/config.h"
#include "internal/githubcred/githubcred.h"
#include "internal/program/program.h"
#include "internal/runner/outbox.h"
#include "internal/runner/pictures.h"
#include "internal/runner/printers.h"
#include "internal/runner/reporter.h"
#include "internal/runner/runner.h"
#include "internal/workspace/workspace.h"

namespace ovrin::runner {

// What a code task holds while it works, let go in the reverse order when it
// ends: the folder's and the thread's locks, the private folder (removed), and
// the GitHub bridge (closed) with the git settings that reach it.
struct codeHold {
  base::Registration folder;
  base::Registration thread;
  base::Registration priv;
  std::unique_ptr<githubcred::Server> bridge;
  base::Registration bridgeClose;
  std::vector<std::string> env;
};

// A code task let in: its folder ("" for none), its agent and the agent's program.
struct admitted {
  std::string folder;
  const program::Program* program = nullptr;
  std::string binary;
};

struct Runner::engine {
  engine(config::Store s, Timings t)
      : store(std::move(s)), timings(std::move(t)), registry(timings.printers), box(store.Dir()) {}

  // Applies change to the state and announces it when it really changed.
  void update(const std::function<void(runner::State&)>& change);
  runner::State copy() const;

  // The loop (loop.cpp).
  base::Result<void> run(const base::Context& ctx);
  base::Result<void> unpaired();
  // Writes what waits in memory for room on the disk (the configuration,
  // outcomes) and shows what still waits in the state. Loop thread.
  void keepSaving();

  // Task execution (task.cpp): works one claimed task to its delivered
  // outcome. doCode runs a code task under ctx (the task's); loop is the
  // loop's context, which ends at a quit; it sets worktree to the task's
  // worktree, if it has one.
  void work(const base::Context& loop, const api::Client& client, const config::Config& cfg, const api::Task& task);
  // A claimed task that could not be worked (no thread for it, or a fault
  // on its way): logged, out of the state, delivered as failed with why.
  void failed(const base::Context& loop, const api::Client& client, const config::Config& cfg, const api::Task& task,
              const std::string& why);
  api::Outcome doCode(const base::Context& loop, const base::Context& ctx, const api::Client& client, reporter& rep,
                      const config::Config& cfg, const api::Task& task, std::string& worktree);
  // Lets a code task in (code.cpp): the folder it names, its agent, one task
  // at a time in a folder outside git and per thread, and not while its thread
  // is open in a terminal. The locks taken go into hold; error: why not.
  base::Result<admitted> admitCode(const base::Context& ctx, const config::Config& cfg, const api::Task& task,
                                   codeHold& hold);
  base::Result<workspace::Workspace> prepare(const base::Context& ctx, const std::string& server,
                                             const std::string& folder, const api::Task& task) const;
  // One task at a time in a folder outside git: takes path for a task, false
  // when another has it; releaseFolder lets it go.
  bool claimFolder(const std::string& path) OVRIN_EXCLUDES(mu);
  void releaseFolder(const std::string& path) OVRIN_EXCLUDES(mu);

  // Delivery (delivery.cpp). deliver keeps the outcome in the outbox, then
  // makes up to the delivery's attempts; waits between them end when the
  // loop ends, and an outcome not delivered then stays in the outbox.
  void deliver(const base::Context& loop, const api::Client& client, const std::string& server, int64_t id,
               const std::string& worktree, api::Outcome outcome);
  // The loop's part: sends the outcomes the outbox keeps for this server,
  // oldest first, pacing itself after a failure. Returns how many still
  // wait: the service counts their tasks as unfinished. Loop thread only.
  size_t sendWaiting(const base::Context& ctx, const api::Client& client, const std::string& server);
  // The worktrees of the outcomes the outbox keeps.
  std::vector<std::string> waitingWorktrees() const;
  enum class sent { delivered, dropped, again };
  struct sending {
    sent kind;
    std::optional<base::Error> err;
  };
  // One attempt at sending e (cut after a 413 or 422, and written again when
  // kept).
  sending sendOnce(const api::Client& client, outbox::entry& e, bool kept) const;

  // The printers' side (printers.cpp): the reporting loop (until ctx ends)
  // and print tasks.
  void reportDevices(const base::Context& ctx);
  api::Outcome print(const base::Context& ctx, const api::Client& client, reporter& rep, const config::Config& cfg,
                     const api::Task& task);

  const config::Store store;
  const Timings timings;
  mutable base::Mutex mu;  // never held while calling out
  runner::State state OVRIN_GUARDED_BY(mu);
  std::function<void(const runner::State&)> changed OVRIN_GUARDED_BY(mu);
  std::set<std::string> busyFolders OVRIN_GUARDED_BY(mu);  // folders outside git a task works in now
  printers registry;                                       // the watched printers
  const outbox box;
  std::set<std::string> delivering OVRIN_GUARDED_BY(mu);  // outbox entries a task is sending now
  base::Clock::time_point waitingNext{};                  // the outbox's next try (loop thread only)
  int waitingFailures = 0;
  size_t waitingHere = 0;  // kept outcomes of this server after the last pass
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
