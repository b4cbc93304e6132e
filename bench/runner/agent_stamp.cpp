// Stands in for an agent's executable in the claim latency benchmark: notes
// the moment it started (CLOCK_MONOTONIC, in nanoseconds) and whether it was
// started for a task ("-p" among its arguments, or "acp", OpenCode's
// conversation, or "rpc", Pi's, or "app-server" started in a folder under
// STAMP_TASKS, as Codex's login check starts it too) as one line
// "<pid> <ns> <0|1>" appended to STAMP_LOG, then becomes the scripted fake
// agent. Kept free of anything but a few system calls so that it adds next to
// nothing before the stamp.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (const char* log = std::getenv("STAMP_LOG"); log && *log) {
    int task = 0;
    for (int i = 1; i < argc; ++i)
      task |= std::strcmp(argv[i], "-p") == 0 || std::strcmp(argv[i], "acp") == 0 || std::strcmp(argv[i], "rpc") == 0;
    const char* tasks = std::getenv("STAMP_TASKS");
    char cwd[4096];
    for (int i = 1; i < argc && tasks; ++i) {
      task |= std::strcmp(argv[i], "app-server") == 0 && ::getcwd(cwd, sizeof cwd) &&
              std::strncmp(cwd, tasks, std::strlen(tasks)) == 0;
    }
    char line[96];
    long long ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    int n = std::snprintf(line, sizeof line, "%d %lld %d\n", int(::getpid()), ns, task);
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      [[maybe_unused]] auto w = ::write(fd, line, size_t(n));
      ::close(fd);
    }
  }
  // A conversation over standard input plays the one script, not the script
  // named by a prompt read to its end; Pi's is the one STAMP_PI_SCRIPT names,
  // Codex's the one STAMP_CODEX_SCRIPT names.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "acp") == 0) ::unsetenv("FAKEAGENT_SCRIPTS");
    const char* pi = std::getenv("STAMP_PI_SCRIPT");
    if (std::strcmp(argv[i], "rpc") == 0 && pi) {
      ::setenv("FAKEAGENT_SCRIPT", pi, 1);
      ::unsetenv("FAKEAGENT_SCRIPTS");
    }
    const char* codex = std::getenv("STAMP_CODEX_SCRIPT");
    if (std::strcmp(argv[i], "app-server") == 0 && codex) {
      ::setenv("FAKEAGENT_SCRIPT", codex, 1);
      ::unsetenv("FAKEAGENT_SCRIPTS");
    }
  }
  argv[0] = const_cast<char*>(OVRIN_FAKEAGENT);
  ::execv(OVRIN_FAKEAGENT, argv);
  std::perror("agent_stamp: exec " OVRIN_FAKEAGENT);
  return 127;
}
