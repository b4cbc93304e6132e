// bench_idle_runner [seconds] [folders]: what an idle, paired runner costs.
// Starts the application role (ovrin-runner, no arguments) as a child
// process against the in-process development service, at the product's own
// intervals, with a configuration home paired beforehand (a token from
// AddMachine in config.json), the given number of allowed git folders
// (default 1, each with a GitHub "origin") and the scripted fake agent
// installed as "claude" (so the periodic login checks start a process). No
// task is queued. Just before stopping it with SIGTERM it reads the child's
// CPU time (its own, and that of the programs it started and waited for:
// git, the login checks, the login shell) from /proc/<pid>/stat and its peak
// resident memory (VmHWM) from /proc/<pid>/status. Prints the CPU (also per
// minute) and the peak memory against the goals of under 1 s of CPU per 10
// minutes and under 20 MiB resident. Default duration: 600 s.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "testing/child_testing.h"
#include "testing/temp_dir_testing.h"
#include "tools/devservice/devservice.h"

using namespace ovrin;
using namespace std::chrono_literals;

namespace {

constexpr double kGoalCpuPer10Min = 1.0;  // seconds
constexpr double kGoalRssMiB = 20.0;

// The temp folder of the run, removed at the end however main leaves.
std::optional<test::TempDir> root;
pid_t child = -1;

[[noreturn]] void fail(const std::string& why) {
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::fprintf(stderr, "bench_idle_runner: %s\n", why.c_str());
  if (root) {
    if (auto log = base::fs::ReadFile(root->path + "/runner.log")) {
      std::fprintf(stderr, "--- the runner's log:\n%s", base::Clip(*log, 20000).c_str());
    }
  }
  std::exit(1);
}

void sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) fail("failed: " + cmd);
}

struct usage {
  double self = 0, children = 0;  // seconds of user+system time
};

usage cpuOf(pid_t pid) {
  auto stat = base::fs::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) fail(stat.error().Text());
  // The fields after the command name, which is in parentheses and may hold
  // anything: state is the 3rd field, utime..cstime the 14th to 17th.
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 15) fail("cannot read /proc/<pid>/stat");
  double tick = double(::sysconf(_SC_CLK_TCK));
  auto at = [&](int field) { return double(std::stoll(f[size_t(field - 3)])) / tick; };
  return {at(14) + at(15), at(16) + at(17)};
}

double peakMiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (base::StartsWith(line, "VmHWM:")) return double(std::stoll(line.substr(6))) / 1024.0;  // kB
  }
  fail("no VmHWM in /proc/<pid>/status");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  int folders = argc > 2 ? std::atoi(argv[2]) : 1;
  if (seconds < 1 || folders < 0) fail("usage: bench_idle_runner [seconds (600)] [allowed git folders (1)]");

  root.emplace("ovrin-bench-idle-");
  const std::string home = root->path + "/config", userHome = root->path + "/home", bin = root->path + "/bin",
                    gitconfig = root->path + "/gitconfig";
  for (auto& d : {home, userHome, bin}) {
    if (!base::fs::MakeDirs(d)) fail("cannot make " + d);
  }
  if (::symlink(OVRIN_FAKEAGENT, (bin + "/claude").c_str()) != 0) fail("cannot install the agent");
  if (!base::fs::WriteFile(gitconfig, "[init]\n\tdefaultBranch = main\n")) fail("cannot write " + gitconfig);
  // The child inherits these; git in the bench's own set-up uses them too.
  ::setenv("HOME", userHome.c_str(), 1);
  ::setenv("OVRIN_RUNNER_HOME", home.c_str(), 1);
  ::setenv("PATH", (bin + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", gitconfig.c_str(), 1);
  for (const char* v :
       {"OVRIN_SERVER", "ANTHROPIC_API_KEY", "FAKEAGENT_LOG", "FAKEAGENT_SCRIPT", "FAKEAGENT_SCRIPTS"}) {
    ::unsetenv(v);
  }

  devservice::Service svc;
  if (auto r = svc.Start(); !r) fail(r.error().Text());
  const std::string token = svc.AddMachine("idle bench");
  auto store = config::Store::OpenAt(home);
  if (!store) fail(store.error().Text());
  auto paired = store->Update([&](config::Config& c) -> base::Result<void> {
    c.Server = svc.URL();
    c.Token = token;
    return base::Ok();
  });
  if (!paired) fail(paired.error().Text());
  for (int i = 0; i < folders; ++i) {
    std::string repo = fmt::format("{}/project-{}", root->path, i);
    if (!base::fs::MakeDirs(repo)) fail("cannot make " + repo);
    sh(repo, fmt::format("git init -q && git config user.name Bench && git config user.email bench@example.com && "
                         "git remote add origin https://github.com/example/project-{}.git && echo hi > README && "
                         "git add README && git commit -qm first",
                         i));
    if (auto f = store->AddFolder(repo, ""); !f) fail(f.error().Text());
  }

  int log = ::open((root->path + "/runner.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) fail("cannot open the runner's log");
  child = test::Spawn({OVRIN_RUNNER_EXE}, base::proc::Environ(), -1, log);
  ::close(log);
  if (child < 0) fail(fmt::format("cannot start {}", OVRIN_RUNNER_EXE));

  // The start (login shell, first description, first login checks) is done
  // well within the first 10 seconds; the rate after it is what an idle
  // runner costs from then on.
  const auto started = std::chrono::steady_clock::now();
  const auto settle = std::chrono::seconds(std::min(10, seconds / 2));
  std::optional<usage> settled;
  auto deadline = started + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!settled && std::chrono::steady_clock::now() >= started + settle) settled = cpuOf(child);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(1s, deadline - std::chrono::steady_clock::now()));
    if (::waitpid(child, nullptr, WNOHANG) == child) {
      child = -1;
      fail("the runner ended early");
    }
  }
  usage cpu = cpuOf(child);
  double rss = peakMiB(child);

  ::kill(child, SIGTERM);
  int status = 0;
  auto stopBy = std::chrono::steady_clock::now() + 30s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > stopBy) fail("the runner did not stop within 30 s of SIGTERM");
    std::this_thread::sleep_for(20ms);
  }
  child = -1;

  // The runner must really have been at work: the description sent and the
  // claim asked about every 5 seconds.
  size_t claims = 0;
  for (auto& r : svc.Requests()) claims += r.method == "POST" && base::EndsWith(r.path, "/tasks/claim");
  if (svc.Describes(token) < 1 || claims < size_t(seconds / 5) * 8 / 10) {
    fail(fmt::format("the runner sent {} descriptions and {} claims in {} s", svc.Describes(token), claims, seconds));
  }
  svc.Stop();

  double total = cpu.self + cpu.children;
  double per10 = total * 600.0 / seconds;
  double first = settled ? settled->self + settled->children : 0;
  double rest = double(seconds) - double(settle.count());
  double steadyPerMin = rest > 0 ? (total - first) * 60.0 / rest : 0;
  std::printf(
      "bench_idle_runner: idle %d s, %d folder%s, %zu claims: CPU %.2f s (runner %.2f + children %.2f; first %lld s "
      "%.2f, then %.3f s/min); %.2f s per 10 min vs goal %.0f s: ratio %.2f; peak RSS %.1f MiB vs goal %.0f MiB: "
      "ratio %.2f\n",
      seconds, folders, folders == 1 ? "" : "s", claims, total, cpu.self, cpu.children, (long long)settle.count(),
      first, steadyPerMin, per10, kGoalCpuPer10Min, per10 / kGoalCpuPer10Min, rss, kGoalRssMiB, rss / kGoalRssMiB);
  return 0;
}
