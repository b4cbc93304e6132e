// What the benchmarks share: a temporary folder under TMPDIR removed at the
// end, starting a program as a child with its own environment and
// descriptors (and timing it), reading a child's CPU time and memory from
// /proc, the real program behind a version manager's shim, and the median
// and spread of repeated rounds.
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

// A new folder under $TMPDIR (else /tmp), removed with everything in it.
struct TempDir {
  std::string path;
  explicit TempDir(const char* prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// This process's environment with the given variables set (NAME=value) or,
// for a bare NAME, removed.
std::vector<std::string> environWith(const std::vector<std::string>& changes);

// Starts argv (argv[0] a path) with env; stdin from inFd (or /dev/null),
// stdout and stderr to outFd (or /dev/null), and extraFd as descriptor 3
// when given. The child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int inFd = -1, int outFd = -1,
            int extraFd = -1);

// A child with its standard input and output on pipes (standard error to
// /dev/null).
struct Piped {
  pid_t pid = -1;
  int in = -1;   // write end of its standard input
  int out = -1;  // read end of its standard output
};
std::optional<Piped> spawnPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Waits for a child; true when it exited with status 0.
bool waitOk(pid_t pid);
// Ends a child gently (SIGTERM, then SIGKILL after grace); its wait status.
int stop(pid_t pid, std::chrono::milliseconds grace = 30000ms);

// Reads from fd until a line feed arrives (appended to line) or 10 s pass.
bool readLine(int fd, std::string& line);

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
