// The macOS side of the platform calls (see platform.h).
#include "internal/base/platform.h"

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

namespace ovrin::base::platform {

namespace {

// macOS has no atomic close-on-exec flags for pipes and sockets; the spawn
// path closes every descriptor in the child anyway (CloseFromInChild).
bool setFlags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  return !nonblocking || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

void noSigpipe(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

}  // namespace

bool Pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  if (setFlags(fds[0], false) && setFlags(fds[1], false)) return true;
  int err = errno;
  ::close(fds[0]);
  ::close(fds[1]);
  errno = err;
  return false;
}

// A new socket made ready, or -1 (closed) with errno set.
static int prepared(int fd, bool nonblocking) {
  if (fd < 0) return -1;
  if (!setFlags(fd, nonblocking)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  noSigpipe(fd);
  return fd;
}

int Socket(int domain, bool nonblocking) { return prepared(::socket(domain, SOCK_STREAM, 0), nonblocking); }

int Accept(int listener) { return prepared(::accept(listener, nullptr, nullptr), false); }

ssize_t Send(int fd, const void* data, size_t n) { return ::send(fd, data, n, 0); }

bool Adopt(int fd, bool nonblocking) {
  if (!setFlags(fd, nonblocking)) return false;
  noSigpipe(fd);
  return true;
}

Result<std::string> ExecutableFile() {
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (::_NSGetExecutablePath(buf, &size) != 0) return Fail("cannot find executable path");
  return std::string(buf);
}

void CloseFromInChild(posix_spawn_file_actions_t*, short* flags, int) {
  // Every descriptor not named by a file action is closed in the child; the
  // standard streams always are named.
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
}

void NewSessionInChild(short* flags) { *flags |= POSIX_SPAWN_SETSID; }

bool GroupLive(pid_t group) {
  if (::kill(-group, 0) != 0 && errno != EPERM) return false;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PGRP, group};
  size_t size = 0;
  if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return true;
  std::vector<kinfo_proc> procs(size / sizeof(kinfo_proc) + 8);
  size = procs.size() * sizeof(kinfo_proc);
  if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) != 0) return true;
  for (size_t i = 0; i < size / sizeof(kinfo_proc); ++i) {
    if (procs[i].kp_proc.p_stat != SZOMB) return true;
  }
  return false;
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtimespec.tv_sec) + std::chrono::nanoseconds(st.st_mtimespec.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

}  // namespace ovrin::base::platform
