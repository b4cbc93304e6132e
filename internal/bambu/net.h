// Network connections with deadlines for the printer links: TCP connections
// and listeners (the FTPS data connection, the test peers) and TLS over them
// (tls.h). Every blocking call ends at its deadline or when the connection is
// closed from another thread.
//
//   auto c = Conn::Dial(ctx, host, "990", 10s);
//   (*c)->SetReadDeadline(Clock::now() + 5s);
//   auto n = (*c)->Read(buf, sizeof buf);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/mqtt/mqtt.h"

namespace ovrin::bambu {

using base::Clock;
using base::Duration;
using base::Error;
using base::Result;

// "host:port", with an IPv6 literal in square brackets.
std::string joinHostPort(const std::string& host, const std::string& port);

// A connected TCP socket. One thread may read while another writes.
class Conn : public mqtt::Stream {
 public:
  // Connects within limit (and until ctx ends). Errors read as
  // "dial tcp HOST:PORT: connect: connection refused".
  static Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& host,
                                            const std::string& port, Duration limit);
  // Takes a connected non-blocking socket.
  static Result<std::unique_ptr<Conn>> FromFd(int fd);
  ~Conn() override;

  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Write(std::string_view data) override;
  void SetReadDeadline(std::optional<Clock::time_point> when) override;
  void SetWriteDeadline(std::optional<Clock::time_point> when) override;
  void Close() override;

  // Waits until the socket is ready for events (POLLIN, POLLOUT), within the
  // read deadline (reading side) or the write deadline. Used by TLS, whose
  // reads may have to write and the other way round.
  enum class Side { Read, Write };
  Result<void> wait(short events, Side side);
  int fd() const { return fd_; }
  bool closed() const;
  // The peer's address ("127.0.0.1"), or "".
  std::string peerHost() const;

 private:
  Conn(int fd, int readWake[2], int writeWake[2]);
  void poke(int fd);
  int fd_;
  int rwake_[2], wwake_[2];
  mutable std::mutex mu_;
  std::optional<Clock::time_point> rdl_, wdl_;
  bool closed_ = false;
};

// Makes ctx's end set the stream's deadlines into the past, so that blocked
// calls fail at once. The arrangement ends with the registration.
base::Registration cancelStream(const base::Context& ctx, mqtt::Stream* s);

// A TCP listener on a loopback or given address; for the FTPS data port of
// the test peers and for scripted peers.
class Listener {
 public:
  // Listens on host (an IP address) and port ("0": any free port).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, const std::string& port);
  ~Listener();
  // Waits at most limit for a connection; Closed() after Close, Timeout() on time.
  Result<std::unique_ptr<Conn>> Accept(Duration limit);
  int port() const { return port_; }
  void Close();

 private:
  Listener(int fd, int wake[2], int port);
  int fd_;
  int wake_[2];
  int port_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace ovrin::bambu
