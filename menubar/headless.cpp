#include "menubar/headless.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/base/sync.h"
#include "menubar/supervisor.h"

namespace ovrin::app {

namespace {

// Cancels the application context on SIGINT or SIGTERM. The signals must be
// blocked in every thread (the executable's main blocks them before it starts
// any); they are taken here through a signalfd.
class interrupts {
 public:
  explicit interrupts(base::CancelFunc cancel) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd_ < 0) return;
    watcher_ = std::jthread([fd = fd_, stop = stop_, cancel = std::move(cancel)] {
      signalfd_siginfo info{};
      while (base::proc::ReadFd(fd, reinterpret_cast<char*>(&info), sizeof info, stop) == sizeof info) cancel();
    });
  }
  ~interrupts() {
    stop_.Close();
    if (watcher_.joinable()) watcher_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  base::Signal stop_;
  std::jthread watcher_;
};

}  // namespace

int runHeadless(config::Store store) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  interrupts signals(cancel);

  runner::Runner work(store);
  work.SetChanged([last = std::make_shared<runner::State>()](const runner::State& s) {
    // Only the changes a user cares about; the callback runs outside the
    // runner's lock, one caller at a time per change.
    if (s.Online != last->Online) {
      if (s.Online) {
        base::Log("online");
      } else {
        base::Log(s.Problem.empty() ? "offline" : "offline: " + s.Problem);
      }
    }
    if (s.Paused != last->Paused) base::Log(s.Paused ? "paused" : "resumed");
    *last = s;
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
  Supervisor sup(store, work, ctx, hooks);

  base::Threads threads;
  auto cfg = store.Load();
  std::string server = base::proc::Getenv("OVRIN_SERVER");
  if (cfg && !cfg->Paired()) {
    if (server.empty()) {
      base::Logf("not paired; set OVRIN_SERVER to the service's address to pair this machine");
    } else {
      threads.Go([&sup, &hooks, server] {
        if (auto r = sup.Connect(server); !r) hooks.fail(r.error());
      });
    }
  }
  threads.Go([&sup] { sup.Run(); });

  ctx.Done().Wait();
  base::Log("stopping");
  if (!sup.Finished().Wait(std::chrono::seconds(20))) {
    base::Log("the running tasks did not end within 20 seconds; leaving them");
    std::_Exit(0);
  }
  threads.Wait();
  return 0;
}

}  // namespace ovrin::app
