// TCP connections and listeners.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/platform.h"
#include "internal/base/poll.h"
#include "internal/net/socket.h"

namespace ovrin::net {

using base::Fail;
using Side = Socket::Side;

namespace {

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Registration CancelOnDone(const base::Context& ctx, Stream& s) {
  return ctx.OnDone([&s] {
    s.SetReadDeadline(Clock::time_point{});
    s.SetWriteDeadline(Clock::time_point{});
  });
}

Conn::Conn(int fd) : sock_(std::make_unique<Socket>(fd)) { noDelay(fd); }

Conn::~Conn() = default;

void Conn::SetReadDeadline(std::optional<Clock::time_point> when) { sock_->SetDeadline(Side::Read, when); }
void Conn::SetWriteDeadline(std::optional<Clock::time_point> when) { sock_->SetDeadline(Side::Write, when); }
void Conn::Close() { sock_->Close(true); }

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (n == 0) return size_t(0);
  for (;;) {
    if (sock_->Closed()) return Fail(net::Closed());
    ssize_t k = ::recv(sock_->fd(), buf, n, 0);
    if (k > 0) return size_t(k);
    if (k == 0) return Fail(sock_->Closed() ? net::Closed() : EndOfStream());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (sock_->Closed()) return Fail(net::Closed());
      return Fail("read: " + errnoText(errno));
    }
    if (auto w = sock_->Wait(POLLIN, Side::Read); !w) return Fail(w.error());
  }
}

Result<void> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (sock_->Closed()) return Fail(net::Closed());
    ssize_t k = base::platform::Send(sock_->fd(), data.data(), data.size());
    if (k >= 0) {
      data.remove_prefix(size_t(k));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (sock_->Closed()) return Fail(net::Closed());
      return Fail("write: " + errnoText(errno));
    }
    if (auto w = sock_->Wait(POLLOUT, Side::Write); !w) return w;
  }
  return base::Ok();
}

Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, const std::string& host, const std::string& port,
                                         Duration limit) {
  const std::string addr = JoinHostPort(host, port);
  auto failure = [&](const std::string& what) { return Error(fmt::format("dial tcp {}: {}", addr, what)); };
  auto ended = [&](const Error& why) { return Error(fmt::format("dial tcp {}: {}", addr, why.Text()), why); };
  if (auto e = ctx.Err()) return Fail(ended(*e));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo found;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found.list); rc != 0)
    return Fail(failure(fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));

  const auto deadline = Clock::now() + limit;
  Error last = failure("no address");
  for (addrinfo* ai = found.list; ai; ai = ai->ai_next) {
    int fd = base::platform::Socket(ai->ai_family, true);
    if (fd < 0) {
      last = failure("socket: " + errnoText(errno));
      continue;
    }
    std::unique_ptr<Conn> conn(new Conn(fd));
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
      last = failure("connect: " + errnoText(errno));
      continue;
    }
    if (rc != 0) {
      auto ready = base::Poll(fd, POLLOUT, ctx, deadline);
      if (!ready) {
        if (auto e = ctx.Err()) return Fail(ended(*e));
        if (base::Is(ready.error(), base::DeadlineExceeded())) return Fail(failure(Timeout().Text()));
        last = failure(ready.error().Text());
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = failure("connect: " + errnoText(err));
        continue;
      }
    }
    return conn;
  }
  return Fail(last);
}

Listener::Listener(int fd, int port) : sock_(std::make_unique<Socket>(fd)), port_(port) {}

Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, const std::string& port) {
  const std::string addr = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  AddrInfo found;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found.list); rc != 0)
    return Fail(fmt::format("listen tcp {}: {}", addr, ::gai_strerror(rc)));
  int fd = base::platform::Socket(found.list->ai_family, true);
  if (fd < 0) return Fail("socket: " + errnoText(errno));
  std::unique_ptr<Listener> l(new Listener(fd, 0));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found.list->ai_addr, found.list->ai_addrlen) != 0 || ::listen(fd, 64) != 0)
    return Fail(fmt::format("listen tcp {}: {}", addr, errnoText(errno)));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  l->port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return l;
}

void Listener::Close() { sock_->Close(false); }

Result<std::unique_ptr<Conn>> Listener::Accept(Duration limit) {
  sock_->SetDeadline(Side::Read, Clock::now() + limit);
  for (;;) {
    if (sock_->Closed()) return Fail(net::Closed());
    int c = base::platform::Accept(sock_->fd());
    if (c >= 0) {
      if (!base::platform::Adopt(c, true)) {
        int err = errno;
        ::close(c);
        return Fail("accept: " + errnoText(err));
      }
      return std::unique_ptr<Conn>(new Conn(c));
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      return Fail("accept: " + errnoText(errno));
    if (auto w = sock_->Wait(POLLIN, Side::Read); !w) return Fail(w.error());
  }
}

}  // namespace ovrin::net
