/*
 * Sets close-on-exec and non-blocking mode in the creating call itself, so no fork in another
 * thread can catch a descriptor without them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/bambu/sock.h"

namespace ovrin::bambu {

int openSocket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

bool openPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

ssize_t sendNoSignal(int fd, const void* data, size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL); }

bool joinMulticast(int fd, const char* group) {
  ip_mreqn m{};
  if (::inet_pton(AF_INET, group, &m.imr_multiaddr) != 1) return false;
  m.imr_address.s_addr = htonl(INADDR_ANY);
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

// On Linux an accepted socket does not inherit non-blocking mode from the listener, so the flags
// are passed again.
int acceptSocket(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

}  // namespace ovrin::bambu
