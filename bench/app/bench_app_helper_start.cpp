// A helper role's start, as git pays it: `ovrin-runner git-credential get`
// for a host it has nothing for (start, read git's request, find nothing to
// answer, exit) against git's own `git credential-store get` with no store
// file (start, read the request, find no file, exit): the same work on both
// sides, so this is a start-up figure. Rounds alternate; the figure is the
// median and spread of each and their ratio. It also checks that neither
// helper role maps the UI toolkit: a waiting approve-mcp is looked at
// through /proc.
//
//   bench_app_helper_start [rounds]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "bench/support/bench_support.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "testing/child_testing.h"
#include "testing/env_testing.h"
#include "testing/temp_dir_testing.h"

using namespace ovrin;
using namespace ovrin::bench;

namespace {

// Whether a waiting approve-mcp has any Qt library mapped: 1, 0, or -1.
int qtMapped(const std::string& runner, const std::vector<std::string>& env) {
  auto c = test::SpawnPiped({runner, "approve-mcp"}, env);
  if (!c) return -1;
  std::this_thread::sleep_for(300ms);
  auto maps = base::fs::ReadFile(fmt::format("/proc/{}/maps", c->pid));
  ::close(c->in);  // the end of its input ends it
  test::Stop(c->pid, 5000ms);
  ::close(c->out);
  if (!maps) return -1;
  return maps->find("libQt6") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runner = base::proc::Getenv("OVRIN_RUNNER_EXE");
  if (runner.empty()) runner = OVRIN_RUNNER_EXE;
  auto git = base::proc::LookPath("git");
  if (!git) return std::printf("bench_app_helper_start: git is not installed\n"), 1;
  int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 300;
  test::TempDir dir("bench-app-helper-");
  auto env =
      test::EnvironWith({"HOME=" + dir.path, "GIT_CONFIG_NOSYSTEM=1", "OVRIN_GITHUB_SOCK=" + dir.path + "/none.sock",
                         "OVRIN_SERVER=http://127.0.0.1:9", "OVRIN_TASK_TOKEN=bench", "DISPLAY=:0"});
  const std::string request = "protocol=https\nhost=example.org\n\n";
  const std::vector<std::string> ours = {runner, "git-credential", "get"};
  const std::vector<std::string> theirs = {*git, "credential-store", "--file", dir.path + "/missing", "get"};

  std::vector<double> ourMs, gitMs;
  for (int i = 0; i < rounds + 10; ++i) {
    std::string outA, outB;
    auto a = timeRun(ours, env, request, &outA);
    auto b = timeRun(theirs, env, request, &outB);
    if (!a || !b || !outA.empty() || !outB.empty()) return std::printf("bench_app_helper_start: a helper failed\n"), 1;
    if (i >= 10) ourMs.push_back(*a), gitMs.push_back(*b);  // after a warm-up
  }
  int qt = qtMapped(runner, env);
  Summary o(ourMs), g(gitMs);
  std::printf(
      "bench_app_helper_start: ovrin-runner git-credential get with nothing to answer %s, "
      "git credential-store get without a store %s: ratio %.2fx; Qt mapped by a helper role: %s\n",
      o.Text("ms").c_str(), g.Text("ms").c_str(), o.median / g.median,
      qt < 0 ? "unknown"
      : qt   ? "yes"
             : "no");
  return qt == 1 ? 1 : 0;
}
