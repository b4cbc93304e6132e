/*
 * Starts children either through the process module, with this program's own path, or directly
 * with posix_spawn, where file actions set up the standard descriptors before the program runs.
 * The direct starts hand back a bare pid, which stays a zombie after its exit until WaitOk or Stop
 * reaps it.
 */
#include "testing/child_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/base/platform.h"

namespace ovrin::test {

base::Result<std::unique_ptr<base::proc::Process>> StartSelf(base::proc::Spec spec) {
  auto self = base::proc::ExecutablePath();
  if (!self) return base::Fail(self.error());
  spec.path = *self;
  return base::proc::Process::Start(std::move(spec));
}

namespace {
// The null-terminated vector of C strings that posix_spawn takes.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  // The pointers borrow from v's strings, so v must outlive the vector and stay unchanged until
  // the spawn call returns.
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int inFd, int outFd,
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
    // Both streams share one open file, so output and errors land in the order they were written.
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The copy made by dup2 does not carry close-on-exec, so descriptor 3 stays open in the started
  // program.
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and does not search PATH for
  // args[0].
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::optional<Piped> SpawnPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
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
  // The parent has dropped its copies of the child's ends; while it held out[1], reading c.out
  // would never reach end of file.
  c.in = in[1];
  c.out = out[0];
  if (rc != 0) {
    ::close(c.in);
    ::close(c.out);
    return std::nullopt;
  }
  return c;
}

bool WaitOk(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait, which is then taken up again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child ended by a signal counts as failed, as does a non-zero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Stop(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + grace;
  // WNOHANG gives 0 while the child still runs, so this polls every 5 ms until it is reaped or
  // grace has passed. SIGKILL cannot be caught, so the blocking wait after it is short.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

}  // namespace ovrin::test
