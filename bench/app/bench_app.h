// What the application's benchmarks share: starting the executable as a
// child with its own environment and descriptors, reading a child's CPU time
// and memory from /proc, medians, and a temp folder removed at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/text.h"

extern char** environ;

namespace ovrin::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  explicit TempDir(const char* prefix) {
    auto d = base::fs::MakeTempDir("/tmp", prefix);
    if (d) path = *d;
  }
  ~TempDir() {
    if (!path.empty()) (void)base::fs::RemoveAll(path);
  }
};

// This process's environment with the given variables set (NAME=value) or,
// for a bare NAME, removed.
inline std::vector<std::string> environWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool changed = false;
    for (auto& c : changes) changed |= name(c) == name(entry);
    if (!changed) env.push_back(entry);
  }
  for (auto& c : changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

// Starts argv with env; stdin from inFd (or /dev/null), stdout and stderr
// to outFd (or /dev/null), and extraFd as descriptor 3 when given.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int inFd = -1,
                   int outFd = -1, int extraFd = -1) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Ends a child gently (SIGTERM, then SIGKILL after grace); its exit status.
inline int stop(pid_t pid, std::chrono::milliseconds grace = 30000ms) {
  ::kill(pid, SIGTERM);
  int status = 0;
  auto end = Clock::now() + grace;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

// User and system CPU seconds of a live child (its own and its waited-for children's).
inline double cpuSeconds(pid_t pid) {
  auto stat = base::fs::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return -1;
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 15) return -1;
  double tick = double(::sysconf(_SC_CLK_TCK));
  double sum = 0;
  for (int field = 14; field <= 17; field++) sum += double(std::stoll(f[size_t(field - 3)])) / tick;
  return sum;
}

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
inline double statusMiB(pid_t pid, const std::string& key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (base::StartsWith(line, key + ":")) return double(std::stoll(line.substr(key.size() + 1))) / 1024.0;
  }
  return -1;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace ovrin::bench
