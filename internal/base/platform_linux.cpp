// The Linux side of the platform calls (see platform.h).
#include "internal/base/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ovrin::base::platform {

// Setting the flag in the same call leaves no moment in which a child started by another thread
// could inherit the ends.
bool Pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

int Socket(int domain, bool nonblocking) {
  return ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

int Accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t Send(int fd, const void* data, size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL); }

bool Adopt(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  // The current flags are read first, so that adding O_NONBLOCK keeps the others.
  return !nonblocking || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

Result<std::string> ExecutableFile() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail("cannot find executable path");
  // readlink adds no terminating zero, so the length has to come from its result.
  return std::string(buf, size_t(n));
}

// File actions run in the order they were added, so descriptors the child needs must be duplicated
// into place before this one.
void CloseFromInChild(posix_spawn_file_actions_t* actions, short*, int lowest) {
  ::posix_spawn_file_actions_addclosefrom_np(actions, lowest);
}

void NewSessionInChild(short* flags) { *flags |= POSIX_SPAWN_SETSID; }

bool GroupLive(pid_t group) {
  // Signal 0 only tests for existence, and EPERM still means the group exists. Zombies pass this
  // test too, hence the scan below.
  if (::kill(-group, 0) != 0 && errno != EPERM) return false;
  DIR* d = ::opendir("/proc");
  // Without /proc the states are unknown, so the group counts as alive.
  if (d == nullptr) return true;
  bool live = false;
  while (dirent* e = ::readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    char path[sizeof e->d_name + 16];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // A process may exit between the listing and the open; it is skipped.
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
    const char* rest = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    // For "42 (a) b) S 1 40" this reads state S, parent 1 and group 40.
    if (rest == nullptr || std::sscanf(rest + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(d);
  return live;
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

}  // namespace ovrin::base::platform
