// Times Prepare making a thread's new worktree of a repository of 20,000
// files against a bare `git worktree add` of the same repository, in rounds
// that alternate which goes first; prints the medians and their ratio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/workspace/bench_common.h"
#include "internal/base/fs.h"
#include "internal/workspace/workspace.h"

namespace {

using namespace ovrin;
namespace fs = base::fs;
using Clock = std::chrono::steady_clock;

// Keep this a multiple of 100: makeRepo fills whole directories of 100 files, so 20000 gives
// mod000 to mod199.
constexpr int kFiles = 20000;
// Odd, so that the median is a measured middle value: index 7 / 2 = 3, the fourth of seven.
constexpr int kRounds = 7;

void makeRepo(const std::string& repo) {
  (void)fs::MakeDirs(repo, 0755);
  for (int d = 0; d < kFiles / 100; ++d) {
    std::string dir = fmt::format("{}/src/mod{:03d}", repo, d);
    (void)fs::MakeDirs(dir, 0755);
    for (int f = 0; f < 100; ++f) {
      // The numbers make each file's content different, so git stores a blob for each; module 3,
      // file 7 returns 307.
      std::string text =
          fmt::format("// module {} file {}\nint value_{}_{}(void) {{ return {}; }}\n", d, f, d, f, d * 100 + f);
      (void)fs::WriteFile(fmt::format("{}/f{:03d}.c", dir, f), text, 0644);
    }
  }
  bench::plainGit(repo, {"init", "--quiet", "--initial-branch=main"});
  bench::plainGit(repo, {"add", "--all"});
  // Both sides need this commit, as a worktree is checked out from HEAD.
  bench::plainGit(repo, {"commit", "--quiet", "-m", "files"});
}

// Takes a copy, so sorting leaves the caller's rounds in order; v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  ovrin::test::TempDir dir("ovrin-bench-prepare-");
  std::string tmp = bench::setUp(dir);
  std::string repo = tmp + "/repo", home = tmp + "/home", plain = tmp + "/plain";
  makeRepo(repo);
  (void)fs::MakeDirs(plain, 0700);

  std::vector<double> ours, anchor;
  for (int round = 0; round < kRounds; ++round) {
    auto runOurs = [&] {
      auto t = Clock::now();
      auto ws = workspace::Prepare(base::Context::Background(), home, repo, round);
      ours.push_back(ms(Clock::now() - t));
      if (!ws) {
        std::fprintf(stderr, "Prepare: %s\n", ws.error().Text().c_str());
        std::exit(1);
      }
    };
    auto runAnchor = [&] {
      auto t = Clock::now();
      // The round is in the branch and the path because git refuses to create a branch that
      // exists.
      bench::plainGit(repo, {"worktree", "add", "--quiet", "-b", fmt::format("plain-{}", round),
                             fmt::format("{}/{}", plain, round), "HEAD"});
      anchor.push_back(ms(Clock::now() - t));
    };
    // Whichever runs second finds file caches warmed by the first, so the order alternates:
    // Prepare leads in rounds 0, 2, 4 and 6.
    if (round % 2 == 0) {
      runOurs();
      runAnchor();
    } else {
      runAnchor();
      runOurs();
    }
  }

  double a = median(ours), b = median(anchor);
  std::printf(
      "bench_workspace_prepare: Prepare of a new worktree (%d files) %.1f ms, git worktree add %.1f ms, "
      "ratio %.2fx (goal <= 1.2x; medians of %d rounds)\n",
      kFiles, a, b, a / b, kRounds);
  // The goal is only printed: a ratio above 1.2 still exits 0, while a failed Prepare exits 1.
  return 0;
}
