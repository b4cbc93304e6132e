// The `git-credential` role answering from the bridge's cache, as git sees
// it: the whole process (start, read the request, ask the socket, answer, exit)
// per request, against git's own `git credential-cache get` answering from its
// running cache daemon. Both run interleaved in the same run; the figure is
// the median of each and their ratio.
//
//   bench_githubcred [runs]      (OVRIN_RUNNER_EXE overrides the program)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/platform.h"
#include "internal/githubcred/githubcred.h"

extern char** environ;

namespace {

using namespace ovrin;
using Clock = std::chrono::steady_clock;

struct Run {
  bool ok = false;
  std::string out;
  double ms = 0;
};

// Starts argv with env, writes input to its standard input, reads its standard
// output to the end and waits for it: the cost git pays per helper.
Run runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input) {
  Run r;
  int in[2], out[2];
  if (!base::platform::Pipe(in)) return r;
  if (!base::platform::Pipe(out)) {
    ::close(in[0]);
    ::close(in[1]);
    return r;
  }
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  auto start = Clock::now();
  pid_t pid = -1;
  int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (err == 0) {
    (void)base::proc::WriteAll(in[1], input);
    ::close(in[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } else {
    ::close(in[1]);
  }
  ::close(out[0]);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int fail(const std::string& why) {
  std::printf("bench_githubcred: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runner = base::proc::Getenv("OVRIN_RUNNER_EXE");
#ifdef OVRIN_RUNNER_EXE
  if (runner.empty()) runner = OVRIN_RUNNER_EXE;
#endif
  if (runner.empty()) return fail("the ovrin-runner executable is not part of this build");
  auto git = base::proc::LookPath("git");
  if (!git) return fail("git is not installed");
  int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 300;

  auto dir = base::fs::MakeTempDir("/tmp", "bench-gh-");
  if (!dir) return fail(dir.error().Text());
  (void)base::fs::MakeDirs(*dir + "/home");
  // The program as an installation leaves it: copied in one go. Linux keeps
  // the file a linker wrote in the page cache in small pieces, and starting
  // it from there costs a few tenths of a millisecond more than starting a
  // copy; git was installed by copying too.
  {
    auto program = base::fs::ReadFile(runner);
    if (!program) return fail(program.error().Text());
    runner = *dir + "/ovrin-runner";
    if (auto w = base::fs::WriteFile(runner, *program, 0755); !w) return fail(w.error().Text());
  }
  const std::string token = "ghs_bench0123456789abcdefghijklmnopqrstuv";
  auto server = githubcred::Start(
      base::Context::Background(), *dir,
      [&](const base::Context&, const std::string& repo) -> base::Result<githubcred::Token> {
        return githubcred::Token{token, std::chrono::system_clock::now() + std::chrono::hours(1), repo};
      },
      nullptr);
  if (!server) return fail(server.error().Text());

  const std::string request = "protocol=https\nhost=github.com\npath=acme/widgets.git\n\n";
  const std::vector<std::string> ourEnv = {"PATH=" + base::proc::Getenv("PATH"), "HOME=" + *dir + "/home",
                                           "OVRIN_GITHUB_SOCK=" + (*server)->SocketPath()};
  const std::vector<std::string> gitEnv = {"PATH=" + base::proc::Getenv("PATH"), "HOME=" + *dir + "/home",
                                           "GIT_CONFIG_NOSYSTEM=1"};
  const std::string cacheSock = *dir + "/cache.sock";
  const std::vector<std::string> ours = {runner, "git-credential", "get"};
  auto cache = [&](const std::string& op) {
    return std::vector<std::string>{*git, "credential-cache", "--timeout=600", "--socket", cacheSock, op};
  };

  int rc = 0;
  // The first request mints; git's daemon starts with the first store.
  Run first = runOnce(ours, ourEnv, request);
  Run stored = runOnce(cache("store"), gitEnv,
                       "protocol=https\nhost=github.com\npath=acme/widgets.git\nusername=x-access-token\npassword=" +
                           token + "\n\n");
  Run check = runOnce(cache("get"), gitEnv, request);
  if (!first.ok || first.out.find("password=" + token + "\n") == std::string::npos) {
    rc = fail("ovrin-runner git-credential gave no token");
  } else if (!stored.ok || check.out.find("password=" + token + "\n") == std::string::npos) {
    rc = fail("git credential-cache gave no token");
  } else {
    std::vector<double> ourMs, gitMs;
    for (int i = 0; i < runs && rc == 0; ++i) {
      Run a = runOnce(ours, ourEnv, request);
      Run b = runOnce(cache("get"), gitEnv, request);
      if (!a.ok || a.out != first.out || !b.ok || b.out.empty()) rc = fail("a request failed while measuring");
      ourMs.push_back(a.ms);
      gitMs.push_back(b.ms);
    }
    if (rc == 0) {
      double o = median(ourMs), g = median(gitMs);
      std::printf("git-credential from the bridge's cache: %.2f ms per request (median of %d), "
                  "git credential-cache get: %.2f ms, ratio %.2fx\n",
                  o, runs, g, g > 0 ? o / g : 0.0);
    }
  }
  (void)runOnce(cache("exit"), gitEnv, "");
  (void)(*server)->Close();
  (void)base::fs::RemoveAll(*dir);
  return rc;
}
