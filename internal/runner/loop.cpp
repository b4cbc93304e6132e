// The runner loop: the instance lock, the description, the claims, the slots
// and the back-off.

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/platform.h"
#include "internal/base/retry.h"
#include "internal/base/sync.h"
#include "internal/base/version.h"
#include "internal/mc/mc.h"
#include "internal/program/program.h"
#include "internal/runner/folders.h"
#include "internal/runner/internal.h"
#include "internal/terminal/terminal.h"
#include "internal/workspace/workspace.h"

namespace ovrin::runner {

const base::Error& NotConnected() {
  static const base::Error e("this machine is not connected to Ovrin; run `ovrin-runner login`");
  return e;
}

Runner::Runner(config::Store store, Timings timings)
    : engine_(std::make_unique<engine>(std::move(store), std::move(timings))) {}

Runner::~Runner() = default;

base::Result<void> Runner::Run(const base::Context& ctx) { return engine_->run(ctx); }

runner::State Runner::State() const { return engine_->copy(); }

void Runner::SetChanged(std::function<void(const runner::State&)> changed) {
  base::MutexLock l(engine_->mu);
  engine_->changed = std::move(changed);
}

void Runner::SetPaused(bool paused) {
  engine_->update([paused](runner::State& s) { s.Paused = paused; });
}

void Runner::FlipPaused() {
  engine_->update([](runner::State& s) { s.Paused = !s.Paused; });
}

runner::State Runner::engine::copy() const {
  base::MutexLock l(mu);
  return state;
}

void Runner::engine::update(const std::function<void(runner::State&)>& change) {
  runner::State before, after;
  std::function<void(const runner::State&)> announce;
  {
    base::MutexLock l(mu);
    before = state;
    change(state);
    after = state;
    announce = changed;
  }
  if (before != after && announce) announce(after);
}

void Runner::engine::failed(const base::Context& loop, const api::Client& client, const config::Config& cfg,
                            const api::Task& task, const std::string& why) {
  base::Logf("task {} failed: {}", task.ID, why);
  update([&](runner::State& s) { std::erase_if(s.Tasks, [&](const api::Task& x) { return x.ID == task.ID; }); });
  deliver(loop, client, cfg.Server, task.ID, "", earlyFailure(task, "This task could not be worked: " + why + "."));
}

void Runner::engine::keepSaving() {
  (void)store.Save();  // logged when it saves what waited; still full, it waits on
  box.save();
  std::vector<std::string> what = store.Unsaved();
  for (int64_t task : box.heldTasks()) what.push_back(fmt::format("the result of task {}", task));
  update([&](runner::State& s) { s.Unsaved = what; });
}

base::Result<void> Runner::engine::unpaired() {
  if (auto r = mc::Stop(store.Dir()); !r) base::Logf("the open terminals could not be ended: {}", r.error().Text());
  return base::Fail(NotConnected());
}

namespace {

// The installed and usable agents, in the registry's order, for the
// machine's description; what was found goes to the state, for the panel.
std::vector<api::Program> programs(const base::Context& ctx, Runner::engine& r) {
  std::vector<api::Program> out;
  std::vector<Agent> agents;
  for (auto& f : program::Survey(ctx)) {
    if (!f.Login.empty()) out.push_back({f.ID, f.Login});
    agents.push_back({f.Name, f.Login, f.Why});
  }
  if (!ctx.IsDone()) r.update([&](runner::State& s) { s.Agents = std::move(agents); });
  return out;
}

}  // namespace

// What one Run keeps between cycles.
struct loop {
  Runner::engine& r;
  base::Context ctx;
  terminal::Host& host;
  base::Threads& threads;
  base::Queue<int> slots;
  std::optional<api::Machine> last{};
  base::Clock::time_point sentAt{};
  base::Duration delay{0};
  folderStates folders{r.timings.describeAge};
  bool emptyClaims = false;  // the last claim was answered 200 without a task

  api::Machine describe(const std::string& key, const config::Config& cfg) {
    api::Machine m;
    m.Platform = base::Platform();
    m.Version = base::RunnerVersion();
    m.Kinds = {"code", "print"};
    m.TerminalKey = key;
    if (last) {
      m.ClaudeLogin = last->ClaudeLogin;
      m.Programs = last->Programs;
    }
    if (!last || base::Clock::now() - sentAt > r.timings.describeAge) {
      m.Programs = programs(ctx, r);
      m.ClaudeLogin.clear();
      for (auto& p : m.Programs) {
        if (p.ID == "claude") m.ClaudeLogin = p.Login;
      }
    }
    m.Folders = folders.describe(ctx, cfg.Folders);
    return m;
  }

  base::Result<void> cycle(const api::Client& client, const config::Config& cfg) {
    api::Machine m = describe(host.Key(cfg), cfg);
    auto now = base::Clock::now();
    if (!last || now - sentAt > r.timings.describeAge || m != *last) {
      if (auto d = client.Describe(ctx, m); !d) return d;
      last = m;
      sentAt = now;
    }
    // A task whose outcome the service has not got yet is unfinished there,
    // and takes a slot until it is delivered.
    size_t waiting = r.sendWaiting(ctx, client, cfg.Server);
    if (r.copy().Paused) return base::Ok();
    if (slots.Size() + waiting >= slots.Capacity()) return base::Ok();
    auto task = client.Claim(ctx);
    if (!task) return base::Fail(task.error());
    if (*task && (*task)->ID <= 0) {
      // A 200 answer without a task (no data, null, or a record without an
      // id) is no task, as 204 is: nothing may start for "task 0".
      if (!emptyClaims) base::Log("Ovrin answered a claim without a task; taking it as no task");
      emptyClaims = true;
      return base::Ok();
    }
    emptyClaims = false;
    if (!*task) return base::Ok();
    slots.TryPush(0);
    const api::Task& t = **task;
    auto started = threads.Start([this, client, cfg, t] {
      try {
        r.work(ctx, client, cfg, t);
      } catch (const std::exception& e) {
        // The task's own edge: it ends, the runner goes on, and the service
        // learns that it failed.
        r.failed(ctx, client, cfg, t,
                 fmt::format("the runner met a fault while it worked: {}", base::Outside(e.what())));
      }
      slots.TryPop();
    });
    if (!started) {
      // Claimed, but nothing to run it on: it fails now, on this thread.
      r.failed(ctx, client, cfg, t, started.error().Text());
      slots.TryPop();
    }
    delay = base::Duration::zero();
    return base::Ok();
  }
};

base::Result<void> Runner::engine::run(const base::Context& parent) {
  auto release = store.LockInstance();
  if (!release) return base::Fail(release.error());

  // A runner killed while it wrote the outbox left its temporary file; the
  // worktrees of outcomes still waiting are kept.
  box.sweep();
  workspace::Clean(parent, store.Dir(), timings.cleanAge, waitingWorktrees());
  auto [ctx, cancel] = base::WithCancel(parent);

  auto host = terminal::NewHost(
      store,
      [this](const base::Context& c, const config::Config& cfg, const api::Task& task) -> base::Result<std::string> {
        auto folder = folderPath(cfg, task);
        if (!folder) return base::Fail(folder.error());
        auto ws = prepare(c, cfg.Server, *folder, task);
        if (!ws) return base::Fail(ws.error());
        ws->Touch();
        return ws->Dir;
      },
      [this](const std::vector<std::string>& titles) { update([&](runner::State& s) { s.Terminals = titles; }); },
      timings.terminals);
  if (!host) {
    (*release)();
    return base::Fail(host.error());
  }

  base::Threads threads;
  loop cycles{*this, ctx, **host, threads, base::Queue<int>(timings.slots)};

  // Whatever ends the loop: stop everything it started, wait for it (tasks
  // deliver their outcomes), go offline, then let go of the instance lock.
  struct ending {
    Runner::engine& r;
    base::CancelFunc cancel;
    base::Threads& threads;
    std::function<void()> release;
    ~ending() {
      cancel();
      threads.Wait();
      r.update([](runner::State& s) { s.Online = false; });
      release();
    }
  } end{*this, cancel, threads, *release};

  if (auto r = threads.Start([&, &ctx = ctx] { (*host)->Run(ctx); }); !r) return base::Fail(r.error());
  if (auto r = threads.Start([this, &ctx = ctx] { reportDevices(ctx); }); !r) return base::Fail(r.error());

  // 5 s × 2^min(n, 4) after the nth failed cycle in a row, at most 60 s.
  base::Retry backoff{.wait = 2 * timings.backoffUnit,
                      .maxWait = std::min(timings.backoffMax, 16 * timings.backoffUnit)};
  int failures = 0;
  for (;;) {
    if (!timings.wait(ctx, cycles.delay)) return base::Ok();
    cycles.delay = timings.cycle;
    keepSaving();
    auto cfg = store.Load();
    if (!cfg) {
      update([&](runner::State& s) { s.Problem = cfg.error().Text(); });
      continue;
    }
    if (!cfg->Paired()) return unpaired();
    api::Client client(cfg->Server, cfg->Token);
    registry.sync(ctx, cfg->Printers);
    auto err = cycles.cycle(client, *cfg);
    if (ctx.IsDone()) return base::Ok();
    if (!err && base::StatusOf(err.error()) == 401) return unpaired();
    if (!err) {
      ++failures;
      cycles.delay = backoff.After(failures);
      std::string why = err.error().Text();
      base::Logf("Ovrin could not be reached: {}", why);
      update([&](runner::State& s) {
        s.Online = false;
        s.Problem = why;
      });
      continue;
    }
    failures = 0;
    update([](runner::State& s) {
      s.Online = true;
      s.Problem.clear();
    });
  }
}

}  // namespace ovrin::runner
