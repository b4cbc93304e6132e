/*
 * Gives callers blocking reads, writes, connects and accepts with deadlines on top of non-blocking
 * TCP sockets. Read and Write try the socket first and go to wait when it would block; wait polls
 * the socket together with a wake pipe. Setting a deadline or closing changes the state under mu_
 * and then writes to the pipe, so a thread asleep in poll looks at the new state. Each direction
 * has its own pipe and deadline, which lets one thread read while another writes. Dial finishes
 * its connect through the same wait, and a cancelled context works by moving the deadlines into
 * the past.
 */
#include "internal/bambu/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "internal/bambu/sock.h"

namespace ovrin::bambu {

using base::Fail;

namespace {

// errno as Go writes it: "connection refused".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // "Connection refused" becomes "connection refused", while a text that opens with two capitals,
  // as an acronym does, is left alone.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// Negative entries are skipped, so a pair that was never opened and still holds -1 can be passed.
void closeBoth(int fds[2]) {
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
}

// The descriptor must be non-blocking: the loop ends when read finds the pipe empty. However many
// pokes have piled up, they count as one wake-up.
void drain(int fd) {
  char b[64];
  while (::read(fd, b, sizeof b) > 0) {
  }
}

// Milliseconds for poll until the deadline (-1: none), at least 1 when ahead.
int pollMillis(std::optional<Clock::time_point> dl) {
  if (!dl) return -1;
  auto left = *dl - Clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounded up, because 0.4 ms cut down to 0 would make the callers report a timeout before the
  // deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // INT_MAX milliseconds are about 24.8 days. For a later deadline poll returns early, and the
  // callers' loops work out the remaining time again.
  return int(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

// Must be called before bind to have an effect on it. The second option is not tried when the
// first fails.
bool reuseAddressAndPort(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
}

// addr has to be a dotted IPv4 literal, as inet_pton does not resolve names. The port is given in
// host byte order and converted here.
sockaddr_in ipv4(const std::string& addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  // A colon occurs in an IPv6 literal but not in a host name or an IPv4 address: "::1" and "990"
  // give "[::1]:990".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Conn::Conn(int fd, int readWake[2], int writeWake[2]) : fd_(fd) {
  rwake_[0] = readWake[0];
  rwake_[1] = readWake[1];
  wwake_[0] = writeWake[0];
  wwake_[1] = writeWake[1];
}

// Owns fd from the call on: it is closed here when the pipes cannot be made, and by the Conn
// otherwise. Callers must not close it in either case.
Result<std::unique_ptr<Conn>> Conn::FromFd(int fd) {
  // The -1 values matter when the first openPipe fails: the second is then not tried, and
  // closeBoth must find nothing to close in w.
  int r[2] = {-1, -1}, w[2] = {-1, -1};
  if (!openPipe(r) || !openPipe(w)) {
    // Saved first, since the close calls may overwrite errno.
    int e = errno;
    closeBoth(r);
    closeBoth(w);
    ::close(fd);
    return Fail("pipe: " + errnoText(e));
  }
  // Sends small packets at once instead of holding them back until earlier data is acknowledged.
  // The result is not checked, as the connection works without the option too.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<Conn>(new Conn(fd, r, w));
}

// No other thread may still be inside a call, because the descriptor numbers are free for reuse
// from here on. Close first, let the threads return, then destroy.
Conn::~Conn() {
  ::close(fd_);
  closeBoth(rwake_);
  closeBoth(wwake_);
}

void Conn::poke(int fd) {
  char b = 1;
  // The result is of no interest: a pipe too full to take the byte already holds a wake-up.
  [[maybe_unused]] auto n = ::write(fd, &b, 1);
}

bool Conn::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

// Also applies to a read already waiting. The value is stored before the poke, since a thread
// woken earlier could pick up the old deadline and go back to sleep on it.
void Conn::SetReadDeadline(std::optional<Clock::time_point> when) {
  {
    std::lock_guard l(mu_);
    rdl_ = when;
  }
  poke(rwake_[1]);
}

void Conn::SetWriteDeadline(std::optional<Clock::time_point> when) {
  {
    std::lock_guard l(mu_);
    wdl_ = when;
  }
  poke(wwake_[1]);
}

void Conn::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Set before the shutdown, which itself ends a blocked recv with 0 bytes. Read then finds
    // closed_ and reports Closed, not the end of the stream.
    closed_ = true;
  }
  // The descriptor stays open until destruction, so that a thread still
  // inside a call never meets a reused descriptor number.
  ::shutdown(fd_, SHUT_RDWR);
  poke(rwake_[1]);
  poke(wwake_[1]);
}

// Every turn reads closed_ and the deadline afresh, so a poke needs no message of its own: it
// merely causes another turn. The lock is not held during poll, or the setters and Close could not
// get in.
Result<void> Conn::wait(short events, Side side) {
  int wake = side == Side::Read ? rwake_[0] : wwake_[0];
  for (;;) {
    std::optional<Clock::time_point> dl;
    {
      std::lock_guard l(mu_);
      if (closed_) return Fail(mqtt::Closed());
      dl = side == Side::Read ? rdl_ : wdl_;
    }
    int ms = pollMillis(dl);
    if (ms == 0) return Fail(mqtt::Timeout());
    pollfd p[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("poll: " + errnoText(errno));
    }
    // A byte left in the pipe would make each following poll return at once and turn the wait into
    // a busy loop. Nothing is lost by emptying it, as the state was stored before the poke and the
    // next turn reads it.
    if (p[1].revents) drain(wake);
    // Errors and hang-ups set revents as well and count as ready; the recv or send that follows
    // reports what happened.
    if (p[0].revents) {
      std::lock_guard l(mu_);
      // The shutdown in Close makes the socket ready too, so the flag is looked at again before
      // readiness is reported.
      if (closed_) return Fail(mqtt::Closed());
      return base::Ok();
    }
  }
}

// Returns as soon as some bytes are there, which may be fewer than n. The deadline counts only
// while waiting, so data that has already arrived is handed out even when it has passed.
Result<size_t> Conn::Read(char* buf, size_t n) {
  // recv with a length of 0 returns 0 on a stream, which would be taken for the peer's end below.
  if (n == 0) return size_t(0);
  for (;;) {
    if (closed()) return Fail(mqtt::Closed());
    ssize_t k = ::recv(fd_, buf, n, 0);
    if (k > 0) return size_t(k);
    if (k == 0) {
      if (closed()) return Fail(mqtt::Closed());
      return Fail(mqtt::EndOfStream());
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed()) return Fail(mqtt::Closed());
      return Fail("read: " + errnoText(errno));
    }
    if (auto w = wait(POLLIN, Side::Read); !w) return Fail(w.error());
  }
}

// Sends everything or fails: if 600 of 1000 bytes are taken, the next turn offers the other 400.
// On an error part of the data may already be out, and the caller is not told how much, so a
// message cannot be resumed.
Result<void> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed()) return Fail(mqtt::Closed());
    ssize_t k = sendNoSignal(fd_, data.data(), data.size());
    if (k >= 0) {
      data.remove_prefix(size_t(k));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed()) return Fail(mqtt::Closed());
      return Fail("write: " + errnoText(errno));
    }
    if (auto w = wait(POLLOUT, Side::Write); !w) return w;
  }
  return base::Ok();
}

std::string Conn::peerHost() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
  return host;
}

base::Registration cancelStream(const base::Context& ctx, mqtt::Stream* s) {
  return ctx.OnDone([s] {
    // A default time_point is the clock's epoch, which lies in the past, so pollMillis gives 0 and
    // wait fails with Timeout. The stream must outlive the registration, because the callback
    // holds a bare pointer.
    s->SetReadDeadline(Clock::time_point{});
    s->SetWriteDeadline(Clock::time_point{});
  });
}

// Tries the addresses of the host in the order of the lookup until one connects. All share one
// deadline, the earlier of limit and the context's own, and if none connects the last failure is
// returned.
Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, const std::string& host, const std::string& port,
                                         Duration limit) {
  const std::string addr = joinHostPort(host, port);
  auto failure = [&](const std::string& what) { return Error(fmt::format("dial tcp {}: {}", addr, what)); };
  if (auto e = ctx.Err()) return Fail(Error(fmt::format("dial tcp {}: ", addr) + e->Text(), *e));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(failure(fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);

  auto deadline = Clock::now() + limit;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  Error last = failure("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = openSocket(ai->ai_family, SOCK_STREAM);
    if (fd < 0) {
      last = failure("socket: " + errnoText(errno));
      continue;
    }
    auto c = FromFd(fd);
    if (!c) return Fail(c.error());
    auto& conn = *c;
    int rc;
    do {
      rc = ::connect(conn->fd_, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
      last = failure("connect: " + errnoText(errno));
      continue;
    }
    if (rc != 0) {
      // Set before the cancellation is registered. The other way round, a context ending in
      // between would have its past deadline overwritten and the connect would wait out the full
      // limit.
      conn->SetWriteDeadline(deadline);
      auto stop = cancelStream(ctx, conn.get());
      auto w = conn->wait(POLLOUT, Side::Write);
      stop.Release();
      if (!w) {
        // Cancellation reaches wait as a timeout like any other, so the context is asked which of
        // the two it was.
        if (auto e = ctx.Err()) return Fail(Error(fmt::format("dial tcp {}: ", addr) + e->Text(), *e));
        last = failure(w.error().Text());
        if (Clock::now() >= deadline) break;
        continue;
      }
      // A connect that failed also makes the socket writable; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(conn->fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = failure("connect: " + errnoText(err));
        continue;
      }
      // Without this the deadline of the connect would stay in force and make later writes time
      // out.
      conn->SetWriteDeadline(std::nullopt);
    }
    return std::move(conn);
  }
  return Fail(last);
}

Listener::Listener(int fd, int wake[2], int port) : fd_(fd), port_(port) {
  wake_[0] = wake[0];
  wake_[1] = wake[1];
}

Listener::~Listener() {
  ::close(fd_);
  closeBoth(wake_);
}

// Port "0" lets the system choose. The port is therefore read back from the bound socket and not
// taken from the argument.
Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(fmt::format("listen tcp {}: {}", joinHostPort(host, port), ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  int fd = openSocket(res->ai_family, SOCK_STREAM);
  if (fd < 0) return Fail("socket: " + errnoText(errno));
  // Lets the port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(fmt::format("listen tcp {}: {}", joinHostPort(host, port), errnoText(e)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int p = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  int w[2];
  if (!openPipe(w)) {
    ::close(fd);
    return Fail("pipe: " + errnoText(errno));
  }
  return std::unique_ptr<Listener>(new Listener(fd, w, p));
}

// The wake byte is not read by Accept and need not be, as closed_ is not reset. The socket itself
// stays open until destruction.
void Listener::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  char b = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

// Asks the socket before looking at the time, so a connection already queued is taken even with a
// limit of zero.
Result<std::unique_ptr<Conn>> Listener::Accept(Duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (closed_) return Fail(mqtt::Closed());
    }
    int c = acceptSocket(fd_);
    if (c >= 0) return Conn::FromFd(c);
    // No connection yet, an interruption, or a peer that gave up before being accepted are no
    // reason to stop; waiting goes on until the deadline.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      return Fail("accept: " + errnoText(errno));
    int ms = pollMillis(deadline);
    if (ms == 0) return Fail(mqtt::Timeout());
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, ms) < 0 && errno != EINTR) return Fail("poll: " + errnoText(errno));
  }
}

}  // namespace ovrin::bambu
