// The windowed application paired and idle: started on Qt's offscreen
// platform against the in-process development service at the product's own
// intervals (a cycle every 5 s, the approval watcher every 3 s while tasks
// run), with no task queued. After the run it reads the child's CPU time
// (its own and that of the programs it waited for) and its memory from /proc:
// the proportional set size (PSS: each shared page counted in part, by the
// processes that map it) and, beside it, the resident size. The anchor, run
// side by side, is the same executable without a window (--headless) in a
// home of its own. Goals: average CPU under 0.2 %; PSS at most 20 MiB with
// the window and 15 MiB without. Default duration: 600 s.
//
//   bench_app_idle [seconds]
#include <sys/wait.h>

#include "bench/support/bench_support.h"
#include "internal/base/proc.h"
#include "internal/config/config.h"
#include "testing/child_testing.h"
#include "testing/env_testing.h"
#include "testing/temp_dir_testing.h"
#include "tools/devservice/devservice.h"

using namespace ovrin;
using namespace ovrin::bench;

int main(int argc, char** argv) {
  std::string runner = base::proc::Getenv("OVRIN_RUNNER_EXE");
  if (runner.empty()) runner = OVRIN_RUNNER_EXE;
  int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
  test::TempDir dir("bench-app-idle-");
  devservice::Service svc;
  if (auto r = svc.Start(); !r) return std::printf("bench_app_idle: %s\n", r.error().Text().c_str()), 1;

  struct child {
    std::string name, token;
    pid_t pid = -1;
    double cpu = 0, rss = 0, pss = 0, peak = 0;
  } kids[2] = {{"windowed"}, {"headless"}};
  for (auto& k : kids) {
    std::string home = dir.path + "/" + k.name;
    k.token = svc.AddMachine(k.name);
    auto store = config::Store::OpenAt(home);
    if (!store) return 1;
    (void)store->Update([&](config::Config& c) -> base::Result<void> {
      c.Server = svc.URL();
      c.Token = k.token;
      c.Account = "bench@example.com";
      return base::Ok();
    });
    auto env =
        test::EnvironWith({"OVRIN_RUNNER_HOME=" + home, "HOME=" + dir.path, "QT_QPA_PLATFORM=offscreen", "DISPLAY=:0",
                           "SHELL=/bin/bash", "PATH=/usr/bin:/bin", "OVRIN_SERVER", "XDG_RUNTIME_DIR=" + dir.path});
    std::vector<std::string> args = {runner};
    if (k.name == "headless") args.push_back("--headless");
    k.pid = test::Spawn(args, env);
    if (k.pid < 0) return std::printf("bench_app_idle: cannot start %s\n", runner.c_str()), 1;
  }
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(1s, end - Clock::now()));
    for (auto& k : kids) {
      if (::waitpid(k.pid, nullptr, WNOHANG) == k.pid)
        return std::printf("bench_app_idle: %s ended early\n", k.name.c_str()), 1;
    }
  }
  for (auto& k : kids) {
    k.cpu = cpuSeconds(k.pid);
    k.rss = statusMiB(k.pid, "VmRSS");
    k.pss = smapsMiB(k.pid, "Pss");
    k.peak = statusMiB(k.pid, "VmHWM");
  }
  for (auto& k : kids) test::Stop(k.pid);
  for (auto& k : kids) {
    if (svc.Describes(k.token) < 1)
      return std::printf("bench_app_idle: the %s runner never reached the service\n", k.name.c_str()), 1;
  }
  auto& w = kids[0];
  auto& h = kids[1];
  double wPct = w.cpu * 100 / seconds, hPct = h.cpu * 100 / seconds;
  std::printf(
      "bench_app_idle: paired and idle %d s: windowed CPU %.3f %% (%.2f s) vs goal 0.2 %%, PSS %.1f MiB vs goal "
      "20 MiB (RSS %.1f, peak %.1f); without a window CPU %.3f %%, PSS %.1f MiB vs goal 15 MiB (RSS %.1f): "
      "ratio CPU %.2fx, PSS %.2fx\n",
      seconds, wPct, w.cpu, w.pss, w.rss, w.peak, hPct, h.pss, h.rss, h.cpu > 0 ? w.cpu / h.cpu : 0, w.pss / h.pss);
  return 0;
}
