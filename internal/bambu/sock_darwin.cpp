/*
 * Creates sockets and pipes whose descriptors are close-on-exec and non-blocking, on a system
 * where this takes separate calls after creation. A function that creates descriptors closes them
 * again if a later step fails, so a caller never gets one that is half set up.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/bambu/sock.h"

namespace ovrin::bambu {

namespace {
bool closeOnExecNonBlocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}
}  // namespace

int openSocket(int family, int type) {
  int fd = ::socket(family, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (!closeOnExecNonBlocking(fd) || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool openPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  if (closeOnExecNonBlocking(fds[0]) && closeOnExecNonBlocking(fds[1])) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
}

// SO_NOSIGPIPE is set on every socket opened here.
ssize_t sendNoSignal(int fd, const void* data, size_t n) { return ::send(fd, data, n, 0); }

bool joinMulticast(int fd, const char* group) {
  ip_mreq m{};
  // inet_pton returns 1 only for a well-formed address; 0 means malformed text.
  if (::inet_pton(AF_INET, group, &m.imr_multiaddr) != 1) return false;
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

int acceptSocket(int fd) {
  int c = ::accept(fd, nullptr, nullptr);
  if (c < 0) return -1;
  int one = 1;
  if (!closeOnExecNonBlocking(c) || ::setsockopt(c, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

}  // namespace ovrin::bambu
