/*
 * Builds a runner and a supervisor over one configuration store, turns their state changes and
 * hooks into log lines, then blocks until the interrupt context ends. The supervisor loop has its
 * own thread, and pairing gets another when the stored configuration is unpaired and a server is
 * named. Both borrow locals of runHeadless, so it returns only after joining them, or else ends
 * the process outright.
 */
#include "menubar/headless.h"

#include <cstdlib>

#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "menubar/instance.h"
#include "menubar/signals.h"
#include "menubar/supervisor.h"
#include "menubar/timings.h"

namespace ovrin::menubar {

int runHeadless(config::Store store) {
  // A later start hears that this one has no window to show.
  if (auto* one = HomeInstance()) one->OnShow([] { return false; });
  Interrupts watch;
  const base::Context& ctx = watch.Context();

  AppTimings timings = TimingsFromEnvironment();
  runner::Runner work(store, timings.runner);
  struct seen {
    base::Mutex mu;
    runner::State last OVRIN_GUARDED_BY(mu);
  };
  work.SetChanged([seen = std::make_shared<seen>()](const runner::State& s) {
    // Only the changes a user cares about. Changes come from several threads.
    base::MutexLock l(seen->mu);
    auto& last = seen->last;
    if (s.Online != last.Online && s.Online) base::Log("online");
    // Offline is logged on the way down and again when the reason changes: problem A then B gives
    // two lines, A then A gives one.
    if (!s.Online && (last.Online || s.Problem != last.Problem)) {
      base::Log(s.Problem.empty() ? "offline" : "offline: " + s.Problem);
    }
    if (s.Paused != last.Paused) base::Log(s.Paused ? "paused" : "resumed");
    // An unset Agents logs nothing, while a set but empty list gets the line that none is
    // installed.
    if (s.Agents && s.Agents != last.Agents) {
      std::vector<std::string> lines;
      for (auto& a : *s.Agents) lines.push_back(a.Name + " (" + (a.Login.empty() ? a.Why : a.Login) + ")");
      base::Log(lines.empty() ? "no coding agent is installed here: install Claude Code, Codex, OpenCode or Pi"
                              : "agents here: " + base::Join(lines, "; "));
    }
    last = s;
  });

  SupervisorHooks hooks;
  hooks.fail = [](const base::Error& e) { base::Log(e.Text()); };
  hooks.pairing = [](const std::string& code, const std::string& url) {
    base::Logf("to pair this machine, confirm the code {} at {}", code, url);
  };
  hooks.refresh = [store] {
    if (auto cfg = store.Load(); cfg) {
      if (cfg->Paired()) {
        base::Logf("paired with {} as {}", cfg->Server, cfg->Account.empty() ? cfg->Name : cfg->Account);
      } else {
        base::Logf("not paired with {}", cfg->Server);
      }
    }
  };
  Supervisor sup(store, work, ctx, hooks, timings.supervise);
  sup.pollUnit = timings.pairingUnit;

  base::Threads threads;
  auto cfg = store.Load();
  std::string server = base::proc::Getenv("OVRIN_SERVER");
  if (cfg && !cfg->Paired()) {
    if (server.empty()) {
      base::Logf("not paired; set OVRIN_SERVER to the service's address to pair this machine");
    } else {
      // Connect waits for a person, so Run starts beside it rather than after it.
      threads.Go([&sup, &hooks, &ctx, server] {
        // Interrupted while waiting for the confirmation: nothing to tell.
        if (auto r = sup.Connect(server); !r && !ctx.IsDone()) hooks.fail(r.error());
      });
    }
  }
  threads.Go([&sup] { sup.Run(); });

  ctx.Done().Wait();
  base::Log("stopping");
  if (!sup.Finished().Wait(timings.quitWait)) {
    base::Logf("the running tasks did not end within {} seconds; leaving them",
               std::chrono::duration_cast<std::chrono::seconds>(timings.quitWait).count());
    // _Exit runs no destructors, which could block on the unfinished work. LeaveHome is skipped
    // too, so instance.sock stays for the next Claim to remove.
    std::_Exit(0);
  }
  // Joined before LeaveHome, so the home is not freed while the supervisor still runs.
  threads.Wait();
  LeaveHome();
  return 0;
}

}  // namespace ovrin::menubar
