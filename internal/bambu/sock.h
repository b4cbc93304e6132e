// The few socket calls that differ between platforms, one small function each.
// Module-internal.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ovrin::bambu {

// A new socket, close-on-exec and non-blocking; -1 with errno on failure.
int openSocket(int family, int type);
// A pipe whose ends are close-on-exec and non-blocking; false with errno.
bool openPipe(int fds[2]);
// send() that never raises SIGPIPE on a closed peer.
ssize_t sendNoSignal(int fd, const void* data, size_t n);
// Joins the IPv4 multicast group (dotted quad) on the system's default interface.
bool joinMulticast(int fd, const char* group);
// accept() of a connection, close-on-exec and non-blocking; -1 with errno.
int acceptSocket(int fd);

// The same on every platform (net.cpp):
// Sets SO_REUSEADDR and SO_REUSEPORT, so that a port can be shared.
bool reuseAddressAndPort(int fd);
// An IPv4 socket address from a dotted quad and a port.
sockaddr_in ipv4(const std::string& addr, int port);

}  // namespace ovrin::bambu
