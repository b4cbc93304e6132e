/*
 * Times a child process from start to exit, reads CPU and memory figures from /proc, and reduces
 * repeated rounds to a median and range. Failure comes back as nullopt from the process runs and
 * as -1 from the /proc readers, so callers must check before feeding a figure into a summary. No
 * state is shared between calls.
 */
#include "bench/support/bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "testing/child_testing.h"

namespace ovrin::bench {

std::optional<double> timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& input, std::string* out) {
  auto start = Clock::now();
  auto c = test::SpawnPiped(argv, env);
  if (!c) return std::nullopt;
  (void)base::proc::WriteAll(c->in, input);
  ::close(c->in);
  std::string got;
  char buf[4096];
  // Draining to end of file before the wait keeps a child with much output from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(c->out, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(c->out);
  bool ok = test::WaitOk(c->pid);
  double took = ms(Clock::now() - start);
  // The output is handed over even when the child failed, so a caller can still look at it.
  if (out) *out = std::move(got);
  if (!ok) return std::nullopt;
  return took;
}

double cpuSeconds(pid_t pid) {
  auto stat = base::fs::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return -1;
  // The command name may itself hold spaces or parentheses, so splitting starts after the last
  // one. f[0] is then field 3, and fields 14 to 17 are f[11] to f[14], hence the minimum of 15.
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 15) return -1;
  double tick = double(::sysconf(_SC_CLK_TCK));
  double sum = 0;
  for (int field = 14; field <= 17; field++) sum += double(std::stoll(f[size_t(field - 3)])) / tick;
  return sum;
}

namespace {
// The kB figure of a "Key:   123 kB" line of a /proc file, in MiB.
double procMiB(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // The colon keeps "Pss" from matching "Pss_Anon:"; stoll skips the padding and stops at " kB".
    if (base::StartsWith(line, key + ":")) return double(std::stoll(line.substr(key.size() + 1))) / 1024.0;
  }
  return -1;
}
}  // namespace

double statusMiB(pid_t pid, const std::string& key) { return procMiB(fmt::format("/proc/{}/status", pid), key); }

double smapsMiB(pid_t pid, const std::string& key) { return procMiB(fmt::format("/proc/{}/smaps_rollup", pid), key); }

std::optional<std::string> realPython() {
  auto out = base::proc::Run(base::Context::Background(),
                             {.path = "python3",
                              .args = {"-c", "import os, sys; print(os.path.realpath(sys.executable))"},
                              .stdoutMode = base::proc::Out::Capture},
                             10s);
  if (!out || !out->exit.Ok()) return std::nullopt;
  std::string path(base::TrimSpace(out->out));
  if (path.empty()) return std::nullopt;
  return path;
}

Summary::Summary(std::vector<double> v) : n(v.size()) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  // For 1, 2, 4, 10 this averages 2 and 4 to 3.
  median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  min = v.front();
  max = v.back();
}

std::string Summary::Text(const char* unit) const {
  return fmt::format("{:.2f} {} ({:.2f}-{:.2f}, {} rounds)", median, unit, min, max, n);
}

}  // namespace ovrin::bench
