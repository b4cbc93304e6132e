// The `git-credential` role answering from the bridge's cache, as git sees
// it: the whole process (start, read the request, ask the socket, answer, exit)
// per request, against git's own `git credential-cache get` answering from its
// running cache daemon. The rounds alternate; the figure is the median and
// spread of each and their ratio.
//
//   bench_githubcred [runs]      (OVRIN_RUNNER_EXE overrides the program)
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/githubcred/githubcred.h"
#include "testing/temp_dir_testing.h"

namespace {

using namespace ovrin;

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

  test::TempDir tmp("bench-gh-");
  const std::string* dir = &tmp.path;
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
  std::string first, check;
  auto minted = bench::timeRun(ours, ourEnv, request, &first);
  auto stored = bench::timeRun(
      cache("store"), gitEnv,
      "protocol=https\nhost=github.com\npath=acme/widgets.git\nusername=x-access-token\npassword=" + token + "\n\n");
  auto checked = bench::timeRun(cache("get"), gitEnv, request, &check);
  if (!minted || first.find("password=" + token + "\n") == std::string::npos) {
    rc = fail("ovrin-runner git-credential gave no token");
  } else if (!stored || !checked || check.find("password=" + token + "\n") == std::string::npos) {
    rc = fail("git credential-cache gave no token");
  } else {
    std::vector<double> ourMs, gitMs;
    for (int i = 0; i < runs && rc == 0; ++i) {
      std::string a, b;
      auto ta = bench::timeRun(ours, ourEnv, request, &a);
      auto tb = bench::timeRun(cache("get"), gitEnv, request, &b);
      if (!ta || a != first || !tb || b.empty()) {
        rc = fail("a request failed while measuring");
        break;
      }
      ourMs.push_back(*ta);
      gitMs.push_back(*tb);
    }
    if (rc == 0) {
      bench::Summary o(ourMs), g(gitMs);
      std::printf(
          "bench_githubcred: git-credential from the bridge's cache %s per request, "
          "git credential-cache get %s: ratio %.2fx (goal <= 0.8x)\n",
          o.Text("ms").c_str(), g.Text("ms").c_str(), o.median / g.median);
    }
  }
  (void)bench::timeRun(cache("exit"), gitEnv, "");
  (void)(*server)->Close();
  return rc;
}
