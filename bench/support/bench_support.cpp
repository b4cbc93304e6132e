#include "bench/support/bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/platform.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

extern char** environ;

namespace ovrin::bench {

TempDir::TempDir(const char* prefix) {
  std::string tmp = base::proc::Getenv("TMPDIR");
  auto d = base::fs::MakeTempDir(tmp.empty() ? "/tmp" : tmp, prefix);
  if (d) path = *d;
}

TempDir::~TempDir() {
  if (!path.empty()) (void)base::fs::RemoveAll(path);
}

std::vector<std::string> environWith(const std::vector<std::string>& changes) {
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

namespace {
// The null-terminated vector of C strings that posix_spawn takes.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int inFd, int outFd,
            int extraFd) {
  auto args = cStrings(argv), envp = cStrings(env);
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

std::optional<Piped> spawnPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (!base::platform::Pipe(in)) return std::nullopt;
  if (!base::platform::Pipe(out)) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  auto args = cStrings(argv), envp = cStrings(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Piped c;
  int rc = ::posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  if (rc != 0) {
    ::close(c.in);
    ::close(c.out);
    return std::nullopt;
  }
  return c;
}

bool waitOk(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int stop(pid_t pid, std::chrono::milliseconds grace) {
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

bool readLine(int fd, std::string& line) {
  char buf[4096];
  auto end = Clock::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    line.append(buf, size_t(n));
  }
  return true;
}

std::optional<double> timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& input, std::string* out) {
  auto start = Clock::now();
  auto c = spawnPiped(argv, env);
  if (!c) return std::nullopt;
  (void)base::proc::WriteAll(c->in, input);
  ::close(c->in);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(c->out, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(c->out);
  bool ok = waitOk(c->pid);
  double took = ms(Clock::now() - start);
  if (out) *out = std::move(got);
  if (!ok) return std::nullopt;
  return took;
}

double cpuSeconds(pid_t pid) {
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

namespace {
// The kB figure of a "Key:   123 kB" line of a /proc file, in MiB.
double procMiB(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (base::StartsWith(line, key + ":")) return double(std::stoll(line.substr(key.size() + 1))) / 1024.0;
  }
  return -1;
}
}  // namespace

double statusMiB(pid_t pid, const std::string& key) { return procMiB(fmt::format("/proc/{}/status", pid), key); }

double smapsMiB(pid_t pid, const std::string& key) {
  return procMiB(fmt::format("/proc/{}/smaps_rollup", pid), key);
}

std::optional<std::string> realPython() {
  auto out = base::proc::Run(base::Context::Background(),
                             {.path = "python3",
                              .args = {"-c", "import os, sys; print(os.path.realpath(sys.executable))"},
                              .stdout_mode = base::proc::Out::Capture},
                             10s);
  if (!out || !out->exit.Ok()) return std::nullopt;
  std::string path(base::TrimSpace(out->out));
  if (path.empty()) return std::nullopt;
  return path;
}

Summary::Summary(std::vector<double> v) : n(v.size()) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  min = v.front();
  max = v.back();
}

std::string Summary::Text(const char* unit) const {
  return fmt::format("{:.2f} {} ({:.2f}-{:.2f}, {} rounds)", median, unit, min, max, n);
}

}  // namespace ovrin::bench
