// The runner loop: the instance lock, the description, the claims, the slots
// and the back-off.

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/sync.h"
#include "internal/base/version.h"
#include "internal/mc/mc.h"
#include "internal/program/program.h"
#include "internal/runner/runner.h"
#include "internal/terminal/terminal.h"
#include "internal/workspace/workspace.h"

namespace ovrin::runner {

const base::Error& NotConnected() {
  static const base::Error e("this machine is not connected to Ovrin; run `ovrin-runner login`");
  return e;
}

Runner::Runner(config::Store store, Timings timings)
    : store_(std::move(store)), timings_(std::move(timings)), printers_(timings_.printers) {}

runner::State Runner::State() const {
  std::lock_guard l(mu_);
  return state_;
}

void Runner::SetChanged(std::function<void(const runner::State&)> changed) {
  std::lock_guard l(mu_);
  changed_ = std::move(changed);
}

void Runner::SetPaused(bool paused) {
  update([paused](runner::State& s) { s.Paused = paused; });
}

void Runner::update(const std::function<void(runner::State&)>& change) {
  runner::State before, after;
  std::function<void(const runner::State&)> changed;
  {
    std::lock_guard l(mu_);
    before = state_;
    change(state_);
    after = state_;
    changed = changed_;
  }
  if (before != after && changed) changed(after);
}

base::Result<void> Runner::unpaired() {
  if (auto r = mc::Stop(store_.Dir()); !r) base::Logf("the open terminals could not be ended: {}", r.error().Text());
  return base::Fail(NotConnected());
}

namespace {

// The installed and usable agents, in the registry's order; their logins are
// asked at once, one thread each.
std::vector<api::Program> programs(const base::Context& ctx) {
  const auto& registry = program::Registry();
  std::vector<std::string> labels(registry.size());
  {
    base::Threads asking;
    for (size_t i = 0; i < registry.size(); ++i) {
      auto path = registry[i].Find();
      if (!path) continue;
      asking.Go([&, i, path = *path] { labels[i] = registry[i].Login(ctx, path); });
    }
  }
  std::vector<api::Program> out;
  for (size_t i = 0; i < registry.size(); ++i) {
    if (!labels[i].empty()) out.push_back({registry[i].ID, labels[i]});
  }
  return out;
}

}  // namespace

// What one Run keeps between cycles.
struct Runner::Loop {
  Runner& r;
  base::Context ctx;
  terminal::Host& host;
  base::Threads& threads;
  base::Queue<int> slots;
  std::optional<api::Machine> last;
  base::Clock::time_point sentAt{};
  base::Duration delay{0};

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
    if (!last || base::Clock::now() - sentAt > r.timings_.describeAge) {
      m.Programs = programs(ctx);
      m.ClaudeLogin.clear();
      for (auto& p : m.Programs) {
        if (p.ID == "claude") m.ClaudeLogin = p.Login;
      }
    }
    for (auto& f : cfg.Folders) {
      api::Folder af;
      af.Name = f.Name;
      af.Git = bool(workspace::git(base::Context::Background(), f.Path, {"rev-parse", "--show-toplevel"}));
      if (af.Git) af.Repo = workspace::GitHubRepo(f.Path);
      m.Folders.push_back(std::move(af));
    }
    return m;
  }

  base::Result<void> cycle(const api::Client& client, const config::Config& cfg) {
    api::Machine m = describe(host.Key(cfg), cfg);
    auto now = base::Clock::now();
    if (!last || now - sentAt > r.timings_.describeAge || m != *last) {
      if (auto d = client.Describe(ctx, m); !d) return d;
      last = m;
      sentAt = now;
    }
    if (r.State().Paused) return base::Ok();
    if (slots.Size() >= slots.Capacity()) return base::Ok();
    auto task = client.Claim(ctx);
    if (!task) return base::Fail(task.error());
    if (!*task) return base::Ok();
    slots.TryPush(0);
    threads.Go([this, client, cfg, t = **task] {
      r.work(ctx, client, cfg, t);
      slots.TryPop();
    });
    delay = base::Duration::zero();
    return base::Ok();
  }
};

base::Result<void> Runner::Run(const base::Context& parent) {
  auto release = store_.LockInstance();
  if (!release) return base::Fail(release.error());

  workspace::Clean(parent, store_.Dir(), timings_.cleanAge);
  auto [ctx, cancel] = base::WithCancel(parent);

  auto host = terminal::NewHost(
      store_,
      [this](const base::Context& c, const config::Config& cfg, const api::Task& task) -> base::Result<std::string> {
        auto folder = folderPath(cfg, task);
        if (!folder) return base::Fail(folder.error());
        auto ws = prepare(c, cfg.Server, *folder, task);
        if (!ws) return base::Fail(ws.error());
        ws->Touch();
        return ws->Dir;
      },
      [this](const std::vector<std::string>& titles) { update([&](runner::State& s) { s.Terminals = titles; }); },
      timings_.terminals);
  if (!host) {
    (*release)();
    return base::Fail(host.error());
  }

  base::Threads threads;
  Loop loop{*this, ctx, **host, threads, base::Queue<int>(timings_.slots), std::nullopt, {}, base::Duration::zero()};

  // Whatever ends the loop: stop everything it started, wait for it (tasks
  // deliver their outcomes), go offline, then let go of the instance lock.
  struct ending {
    Runner& r;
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

  threads.Go([&, &ctx = ctx] { (*host)->Run(ctx); });
  threads.Go([this, &ctx = ctx] { reportDevices(ctx); });

  int failures = 0;
  for (;;) {
    if (!timings_.wait(ctx, loop.delay)) return base::Ok();
    loop.delay = timings_.cycle;
    auto cfg = store_.Load();
    if (!cfg) {
      update([&](runner::State& s) { s.Problem = cfg.error().Text(); });
      continue;
    }
    if (!cfg->Paired()) return unpaired();
    api::Client client(cfg->Server, cfg->Token);
    printers_.sync(ctx, cfg->Printers);
    auto err = loop.cycle(client, *cfg);
    if (ctx.IsDone()) return base::Ok();
    if (!err && base::StatusOf(err.error()) == 401) return unpaired();
    if (!err) {
      ++failures;
      auto d = timings_.backoffUnit * (int64_t(1) << std::min(failures, 4));
      loop.delay = std::min<base::Duration>(d, timings_.backoffMax);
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
