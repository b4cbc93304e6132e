/*
 * Starts a program on a socket pair and holds the exec step that OpenPty shares. OpenPipe forks,
 * makes one end the child's standard streams and returns the other; ExecChild then replaces the
 * child or exits with 127.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/termhost/pty.h"

namespace ovrin::termhost {

void ExecChild(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env) {
  // putenv keeps the pointer and not a copy, so the strings in env must live until exec.
  for (auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
    std::fprintf(stderr, "termhost: cd %s: %s\r\n", cwd.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::fprintf(stderr, "termhost: %s: %s\r\n", args[0], std::strerror(errno));
  ::_exit(127);
}

Pty OpenPipe(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env) {
  if (argv.empty()) {
    errno = EINVAL;
    return {};
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    // close may change errno, which the caller reads for the reason fork failed.
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    errno = e;
    return {};
  }
  if (pid == 0) {
    ::setsid();  // a group of its own, as on a terminal, so that ending it reaches its children
    for (int fd = 0; fd < 3; ++fd) ::dup2(sv[1], fd);
    ::close(sv[0]);
    if (sv[1] > 2) ::close(sv[1]);
    ExecChild(argv, cwd, env);
  }
  ::close(sv[1]);
  ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  // With the parent's copy of sv[1] closed, reading sv[0] ends once the program and its children
  // have let go of theirs.
  return {pid, sv[0]};
}

}  // namespace ovrin::termhost
