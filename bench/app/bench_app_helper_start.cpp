// The helper roles in the executable that also carries the windowed
// application: the whole process of `ovrin-runner git-credential erase` (start,
// read git's request, answer, exit) against git's own `git credential-store
// erase` on a small credentials file, interleaved in one run; the figure is
// the median of each and their ratio (goal: at most 1.5). It also checks that
// a helper role never maps the UI toolkit's libraries: `approve-mcp`, which
// waits on its input, is looked at through /proc while it runs.
//
//   bench_app_helper_start [runs]
#include "bench/app/bench_app.h"

#include "internal/base/proc.h"

using namespace ovrin;
using namespace ovrin::bench;

namespace {

double timeOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  auto start = Clock::now();
  pid_t pid = spawn(argv, env, in[0]);
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ms(Clock::now() - start);
}

// Whether a running approve-mcp has any Qt library mapped.
int qtMapped(const std::string& runner, const std::vector<std::string>& env) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = spawn({runner, "approve-mcp"}, env, in[0]);
  ::close(in[0]);
  std::this_thread::sleep_for(300ms);
  auto maps = base::fs::ReadFile(fmt::format("/proc/{}/maps", pid));
  ::close(in[1]);  // end of input ends it
  stop(pid, 5000ms);
  if (!maps) return -1;
  return maps->find("libQt6") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runner = base::proc::Getenv("OVRIN_RUNNER_EXE");
  if (runner.empty()) runner = OVRIN_RUNNER_EXE;
  auto git = base::proc::LookPath("git");
  if (!git) return std::printf("bench_app_helper_start: git is not installed\n"), 1;
  int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 300;
  TempDir dir("bench-app-helper-");
  std::string creds = dir.path + "/credentials";
  (void)base::fs::WriteFile(creds, "https://x-access-token:ghs_example@github.com\n");
  auto env = environWith({"HOME=" + dir.path, "GIT_CONFIG_NOSYSTEM=1", "OVRIN_GITHUB_SOCK", "OVRIN_SERVER",
                          "OVRIN_TASK_TOKEN", "DISPLAY=:0"});
  const std::string request = "protocol=https\nhost=example.org\n\n";
  const std::vector<std::string> ours = {runner, "git-credential", "erase"};
  const std::vector<std::string> theirs = {*git, "credential-store", "--file", creds, "erase"};

  std::vector<double> ourMs, gitMs;
  for (int i = 0; i < runs + 10; ++i) {
    double a = timeOnce(ours, env, request), b = timeOnce(theirs, env, request);
    if (a < 0 || b < 0) return std::printf("bench_app_helper_start: a helper failed\n"), 1;
    if (i >= 10) ourMs.push_back(a), gitMs.push_back(b);  // after a warm-up
  }
  int qt = qtMapped(runner, env);
  double ours50 = median(ourMs), git50 = median(gitMs);
  std::printf("bench_app_helper_start: ovrin-runner git-credential erase %.2f ms, git credential-store erase %.2f ms: "
              "ratio %.2fx (goal <= 1.5x); Qt mapped by a helper role: %s\n",
              ours50, git50, ours50 / git50, qt < 0 ? "unknown" : qt ? "yes" : "no");
  return qt == 1 ? 1 : 0;
}
