// UDP sockets on IPv4.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/platform.h"
#include "internal/net/socket.h"

namespace ovrin::net {

using base::Fail;
using Side = Socket::Side;

namespace {

// Turns dotted-decimal text and a host-order port into a socket address. Names are not resolved:
// "localhost" or "::1" gives nullopt, which Open and SendTo report as their own errors.
std::optional<sockaddr_in> ipv4(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

// Switches on a boolean option. what leads the error text, as in "SO_REUSEADDR: ...".
Result<void> option(int fd, int level, int name, const char* what) {
  int one = 1;
  if (::setsockopt(fd, level, name, &one, sizeof one) != 0) return Fail(std::string(what) + ": " + errnoText(errno));
  return base::Ok();
}

}  // namespace

Datagram::Datagram(int fd) : sock_(std::make_unique<Socket>(fd)) {}

Datagram::~Datagram() = default;

Result<std::unique_ptr<Datagram>> Datagram::Open(const Options& opts) {
  auto at = ipv4(opts.address, opts.port);
  if (!at) return Fail("bind: not an IPv4 address");
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Fail("socket: " + errnoText(errno));
  if (!base::platform::Adopt(fd, true)) {
    // close may overwrite errno, so the reason is saved first. No Datagram owns fd yet, which is
    // why it is closed by hand here.
    int err = errno;
    ::close(fd);
    return Fail("socket: " + errnoText(err));
  }
  // From here d owns fd, and every early return below closes it through the Socket's destructor.
  std::unique_ptr<Datagram> d(new Datagram(fd));
  // Address and port sharing are examined by bind, so both options have to be set before it.
  if (opts.reuseAddress || opts.sharePort)
    if (auto o = option(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"); !o) return Fail(o.error());
  if (opts.sharePort)
    if (auto o = option(fd, SOL_SOCKET, SO_REUSEPORT, "SO_REUSEPORT"); !o) return Fail(o.error());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*at), sizeof *at) != 0) return Fail("bind: " + errnoText(errno));
  if (!opts.group.empty()) {
    ip_mreq m{};
    if (::inet_pton(AF_INET, opts.group.c_str(), &m.imr_multiaddr) != 1) return Fail("join: not an IPv4 group");
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return Fail("join: " + errnoText(errno));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // With port 0 the system picks a port at bind, and only getsockname tells which. If that call
  // fails, Port() stays 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) d->port_ = ntohs(bound.sin_port);
  return d;
}

void Datagram::SetReadDeadline(std::optional<Clock::time_point> when) { sock_->SetDeadline(Side::Read, when); }

void Datagram::Close() { sock_->Close(false); }

Result<size_t> Datagram::ReadFrom(char* buf, size_t n, std::string* address, int* port) {
  for (;;) {
    // Close(false) leaves the descriptor open and not shut down, so recvfrom could still deliver a
    // queued datagram. This check is what makes a closed socket fail.
    if (sock_->Closed()) return Fail(net::Closed());
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t k = ::recvfrom(sock_->fd(), buf, n, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Zero is a success here: an empty datagram, not the end of a stream.
    if (k >= 0) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
      const bool v4 = from.ss_family == AF_INET;
      if (address) {
        char host[INET_ADDRSTRLEN] = {};
        if (v4) ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        *address = host;
      }
      // A sender that is not IPv4 is reported as an empty address and port 0.
      if (port) *port = v4 ? ntohs(in->sin_port) : 0;
      return size_t(k);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("read: " + errnoText(errno));
    // Readiness is only a hint, since another reader may take the datagram first, so the loop
    // calls recvfrom again after each wait.
    if (auto w = sock_->Wait(POLLIN, Side::Read); !w) return Fail(w.error());
  }
}

Result<void> Datagram::SendTo(std::string_view data, const std::string& address, int port) {
  auto to = ipv4(address, port);
  if (!to) return Fail("write: not an IPv4 address");
  ssize_t k;
  do {
    k = ::sendto(sock_->fd(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  } while (k < 0 && errno == EINTR);
  // Sending never waits for room, so no deadline applies to it. Success means that the system took
  // the datagram or that it was dropped.
  if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail("write: " + errnoText(errno));
  return base::Ok();
}

}  // namespace ovrin::net
