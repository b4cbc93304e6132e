// Sockets with deadlines, and TLS over them (tls.h), for the links the runner
// opens to devices on the local network: the printers' MQTT and FTPS
// connections, printer discovery, and the test peers that stand in for them.
// A Stream is a byte stream with a deadline for each direction, as the MQTT
// client takes it; Conn is one over TCP, TlsConn (tls.h) one over a Conn.
// Every blocking call ends at its deadline, when the socket is closed from
// another thread, or (through CancelOnDone) when a Context ends.
//
//   auto c = net::Conn::Dial(ctx, host, "990", 10s);
//   if (!c) return Fail(c.error());            // "dial tcp HOST:990: connect: connection refused"
//   auto cancel = net::CancelOnDone(ctx, **c);
//   (*c)->SetReadDeadline(Clock::now() + 5s);
//   auto n = (*c)->Read(buf, sizeof buf);      // Timeout(), Closed(), EndOfStream(), ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace ovrin::net {

using base::Clock;
using base::Duration;
using base::Error;
using base::Result;

// A byte stream with deadlines, as a network connection. Every method may be
// called from any thread; reads and writes may run at the same time on two
// threads. A deadline in the past makes blocked and later calls fail at once
// with Timeout(); nothing means no deadline.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte (at most n). The end of the stream is EndOfStream().
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data.
  virtual Result<void> Write(std::string_view data) = 0;
  virtual void SetReadDeadline(std::optional<Clock::time_point> when) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> when) = 0;
  // Ends the connection: blocked calls fail at once with Closed(), later ones
  // too. Safe to call any number of times, from any thread.
  virtual void Close() = 0;
};

// Stream errors every implementation returns, compared by identity.
const Error& EndOfStream();  // "EOF"
const Error& Timeout();      // "i/o timeout"
const Error& Closed();       // "use of closed network connection"

// Makes ctx's end set both of the stream's deadlines into the past, so that
// blocked calls fail at once. The arrangement ends with the registration,
// which must not outlive the stream.
base::Registration CancelOnDone(const base::Context& ctx, Stream& s);

// "host:port", with an IPv6 literal in square brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);

class Socket;

// A connected TCP socket.
class Conn : public Stream {
 public:
  // Connects within limit and until ctx ends, trying each address of host in
  // turn. Errors read as "dial tcp HOST:PORT: connect: connection refused",
  // or carry ctx's error.
  static Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& host, const std::string& port,
                                            Duration limit);
  ~Conn() override;

  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Write(std::string_view data) override;
  void SetReadDeadline(std::optional<Clock::time_point> when) override;
  void SetWriteDeadline(std::optional<Clock::time_point> when) override;
  void Close() override;

 private:
  friend class Listener;
  friend class TlsConn;
  explicit Conn(int fd);
  std::unique_ptr<Socket> sock_;
};

// A TCP listener, for the test peers that stand in for devices.
class Listener {
 public:
  // Listens on host (an IP address) and port ("0": a free port).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, const std::string& port);
  ~Listener();
  // Waits at most limit for a connection: Timeout() when none came, Closed()
  // after Close. Any thread.
  Result<std::unique_ptr<Conn>> Accept(Duration limit);
  int Port() const { return port_; }
  // Ends the listening; a waiting Accept returns at once. Any thread.
  void Close();

 private:
  Listener(int fd, int port);
  std::unique_ptr<Socket> sock_;
  int port_;
};

// A UDP socket on IPv4, for discovery and its test peers.
class Datagram {
 public:
  struct Options {
    std::string address = "0.0.0.0";  // bound to this address and port ("0": any port)
    int port = 0;
    bool reuseAddress = false;  // SO_REUSEADDR, for a multicast group's port
    bool sharePort = false;     // SO_REUSEADDR and SO_REUSEPORT: other programs listen there too
    std::string group;          // a multicast group joined on the system's default interface
  };
  // Fails with the system's refusal ("bind: address already in use").
  static Result<std::unique_ptr<Datagram>> Open(const Options& opts);
  ~Datagram();
  // Reads one datagram, cut at n bytes; address and port, when given,
  // receive the sender's. Timeout() at the read deadline, Closed() after
  // Close.
  Result<size_t> ReadFrom(char* buf, size_t n, std::string* address = nullptr, int* port = nullptr);
  // Sends one datagram to an IPv4 address; a full send buffer drops it.
  Result<void> SendTo(std::string_view data, const std::string& address, int port);
  void SetReadDeadline(std::optional<Clock::time_point> when);
  // Ends the socket; a waiting ReadFrom returns Closed() at once. Any thread.
  void Close();
  // The port it is bound to.
  int Port() const { return port_; }

 private:
  explicit Datagram(int fd);
  std::unique_ptr<Socket> sock_;
  int port_ = 0;
};

}  // namespace ovrin::net
