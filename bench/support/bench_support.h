// What the benchmarks share beyond the test support library (temporary
// folders, children, their environment and lines, in testing/): timing a
// helper's whole run, reading a child's CPU time and memory from /proc, the
// real program behind a version manager's shim, and the median and spread of
// repeated rounds.
//
//   std::vector<double> ours, theirs;
//   for (int i = 0; i < runs; ++i) {            // the two sides alternate
//     ours.push_back(bench::timeRun({exe, "git-credential", "get"}, env, request));
//     theirs.push_back(bench::timeRun({git, "credential-cache", "get"}, env, request));
//   }
//   std::printf("%s vs %s\n", bench::Summary(ours).Text("ms").c_str(), bench::Summary(theirs).Text("ms").c_str());
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The whole process git (or an agent) pays for a helper: start argv, write
// input to its standard input, read its standard output to the end and wait
// for it. Milliseconds, or nothing when it failed; out gets the output.
std::optional<double> timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& input, std::string* out = nullptr);

// User and system CPU seconds of a live child (its own and its waited-for
// children's), or -1.
double cpuSeconds(pid_t pid);
// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"), or -1.
double statusMiB(pid_t pid, const std::string& key);
// A line of /proc/<pid>/smaps_rollup in MiB ("Pss", "Rss"), or -1.
double smapsMiB(pid_t pid, const std::string& key);

// The program that `name` on PATH runs in the end: a version manager's shim
// (pyenv, asdf) is a script that starts the real interpreter, whose start
// would then be measured twice over. For python3, the interpreter's own
// sys.executable. Nothing when it cannot be found.
std::optional<std::string> realPython();

// The median and spread of a series of rounds.
struct Summary {
  explicit Summary(std::vector<double> v);
  double median = 0, min = 0, max = 0;
  size_t n = 0;
  // "1.28 ms (1.10-1.90, 300 rounds)"
  std::string Text(const char* unit) const;
};

}  // namespace ovrin::bench
