// How fast `ovrin-runner approve-mcp` answers: from process start to the
// answer of "initialize" (spawn, write the request, read the answer line,
// close its input, wait for its exit). The anchor is a bare `python3 -c pass`
// start-up measured in the same run; ours should be well below it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/platform.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 50;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

std::optional<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipes && (!ovrin::base::platform::Pipe(in) || !ovrin::base::platform::Pipe(out))) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child c;
  int rc = posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
  }
  if (rc != 0) {
    if (pipes) {
      ::close(c.in);
      ::close(c.out);
    }
    return std::nullopt;
  }
  return c;
}

bool waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads one line from fd within 10 seconds.
bool readLine(int fd, std::string& line) {
  line.clear();
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    line.append(buf, size_t(n));
    if (line.find('\n') != std::string::npos) return true;
  }
}

// One start of the role up to its answer and exit, in seconds; nothing on failure.
std::optional<double> runOurs(const std::string& exe, const std::vector<std::string>& env) {
  static const std::string request =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n";
  auto t0 = Clock::now();
  auto c = spawn({exe, "approve-mcp"}, env, true);
  if (!c) return std::nullopt;
  bool ok = ::write(c->in, request.data(), request.size()) == ssize_t(request.size());
  std::string line;
  ok = ok && readLine(c->out, line) && line.find("\"protocolVersion\":\"2025-06-18\"") != std::string::npos;
  ::close(c->in);
  ok = waitExit(c->pid) && ok;
  auto t1 = Clock::now();
  ::close(c->out);
  if (!ok) return std::nullopt;
  return std::chrono::duration<double>(t1 - t0).count();
}

std::optional<double> runPython(const std::vector<std::string>& env) {
  auto t0 = Clock::now();
  auto c = spawn({"python3", "-c", "pass"}, env, false);
  if (!c || !waitExit(c->pid)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = argc > 1 ? argv[1] : OVRIN_RUNNER_EXE;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "OVRIN_", 6) != 0) env.emplace_back(*e);
  }
  // The role does not reach the service to answer "initialize"; a closed
  // port makes sure of it.
  env.emplace_back("OVRIN_SERVER=http://127.0.0.1:9");
  env.emplace_back("OVRIN_TASK_TOKEN=bench");

  std::vector<double> ours, python;
  // One warm-up of each, so that both start from a warm page cache.
  if (!runOurs(exe, env) || !runPython(env)) {
    std::printf("bench_approve_startup: FAILED (cannot run %s approve-mcp or python3)\n", exe.c_str());
    return 1;
  }
  // Interleaved, so that a passing load on the machine hits both alike.
  for (int i = 0; i < kRuns; ++i) {
    auto a = runOurs(exe, env);
    auto b = runPython(env);
    if (!a || !b) {
      std::printf("bench_approve_startup: FAILED in run %d\n", i);
      return 1;
    }
    ours.push_back(*a);
    python.push_back(*b);
  }
  double a = median(ours) * 1e3, b = median(python) * 1e3;
  std::printf("approve-mcp start to initialize answer: %.2f ms median of %d (python3 -c pass: %.2f ms); ratio %.2f\n",
              a, kRuns, b, a / b);
  return 0;
}
