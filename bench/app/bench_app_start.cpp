// The windowed application's start: from starting the executable to the end
// of its launch (menu-bar item made where the desktop has a tray, panel
// window made, runner and watchers started), on Qt's offscreen platform, in a
// fresh configuration home each time and with the real login-shell import.
// The application tells the moment by writing a byte to OVRIN_READY_FD. The
// anchor is the same executable without a window (--headless) up to its
// "started" log line. Figure: the medians and their ratio (goal: windowed
// under 300 ms).
//
//   bench_app_start [runs]
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "bench/support/bench_support.h"
#include "internal/base/fs.h"
#include "internal/base/platform.h"
#include "internal/base/proc.h"
#include "testing/child_testing.h"
#include "testing/env_testing.h"
#include "testing/temp_dir_testing.h"

using namespace ovrin;
using namespace ovrin::bench;

namespace {

// Starts argv and waits until fd 3 gets a byte (ready) or, with logLine, until
// the output holds that text. Milliseconds, or -1.
double startOnce(const std::vector<std::string>& argv, std::vector<std::string> env, const std::string& logLine) {
  int ready[2], out[2];
  if (!base::platform::Pipe(ready) || !base::platform::Pipe(out)) return -1;
  env.push_back("OVRIN_READY_FD=3");
  auto start = Clock::now();
  pid_t pid = test::Spawn(argv, env, -1, out[1], ready[1]);
  ::close(ready[1]);
  ::close(out[1]);
  double took = -1;
  std::string seen;
  auto end = start + 20s;
  while (pid > 0 && took < 0 && Clock::now() < end) {
    pollfd fds[2] = {{ready[0], POLLIN, 0}, {out[0], POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char b;
      if (::read(ready[0], &b, 1) == 1 && logLine.empty()) took = ms(Clock::now() - start);
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
      if (!logLine.empty() && seen.find(logLine) != std::string::npos) took = ms(Clock::now() - start);
    }
  }
  if (pid > 0) test::Stop(pid);
  ::close(ready[0]);
  ::close(out[0]);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runner = base::proc::Getenv("OVRIN_RUNNER_EXE");
  if (runner.empty()) runner = OVRIN_RUNNER_EXE;
  int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  test::TempDir dir("bench-app-start-");
  std::vector<double> windowed, headless;
  for (int i = 0; i < runs + 1; ++i) {
    std::string home = fmt::format("{}/home-{}", dir.path, i);
    auto env = test::EnvironWith({"OVRIN_RUNNER_HOME=" + home, "HOME=" + dir.path, "QT_QPA_PLATFORM=offscreen",
                                  "DISPLAY=:0", "SHELL=/bin/bash", "OVRIN_SERVER", "XDG_RUNTIME_DIR=" + dir.path});
    double w = startOnce({runner}, env, "");
    (void)base::fs::RemoveAll(home);
    double h = startOnce({runner, "--headless"}, env, "started; configuration in");
    (void)base::fs::RemoveAll(home);
    if (w < 0 || h < 0) return std::printf("bench_app_start: the application did not start\n"), 1;
    if (i > 0) windowed.push_back(w), headless.push_back(h);  // the first run warms the caches
  }
  Summary w(windowed), h(headless);
  std::printf("bench_app_start: start to launched (offscreen) %s vs goal 300 ms; without a window %s: ratio %.2fx\n",
              w.Text("ms").c_str(), h.Text("ms").c_str(), w.median / h.median);
  return 0;
}
