// A WebSocket client for the relay's sockets (ws:// and wss://), over
// Boost.Beast kept out of this header. Each socket has an I/O thread of its
// own, which alone touches the stream: it reads a few messages ahead (and
// answers the relay's pings meanwhile), and every write below is handed to
// it and waited for. Every call has its time limit or ends with its
// Context. Any thread may call, several at once: messages are handed out in
// the order they came, and writes, pings and the close go out in the order
// they are made.
//
//   auto ws = ws::Socket::Dial(ctx, "wss://relay.example/machine", deadline);
//   (*ws)->SendText("{\"ticket\":\"…\"}", deadline);
//   auto msg = (*ws)->Read(ctx);
//   (*ws)->Close(1000);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ovrin::terminal::ws {

// The largest message read: 1 MiB.
inline constexpr size_t kReadLimit = 1u << 20;

// A message read, its payload read straight into data.
struct Message {
  bool binary = false;
  std::string data;
};

class Socket {
 public:
  // Connects (TLS for wss, checking the server's certificate and name) and
  // makes the WebSocket handshake before deadline or the end of ctx.
  static base::Result<std::unique_ptr<Socket>> Dial(const base::Context& ctx, const std::string& url,
                                                    base::Clock::time_point deadline);
  // Shuts the connection and joins the I/O thread.
  virtual ~Socket() = default;

  // Sends one message as one frame; data must stay valid until the call
  // returns. A send that misses its deadline shuts the connection.
  virtual base::Result<void> SendText(std::string_view text, base::Clock::time_point deadline) = 0;
  virtual base::Result<void> SendBinary(std::string_view data, base::Clock::time_point deadline) = 0;
  // The next message (at most kReadLimit bytes), waiting until ctx ends or
  // deadline. A read that ends with ctx or the deadline shuts the
  // connection; once the relay closes or sends an oversized message, what
  // came before is still handed out, then the error. Errors: ctx's cause,
  // "no message from the relay in time", "reading from the relay: …".
  virtual base::Result<Message> Read(const base::Context& ctx,
                                     base::Clock::time_point deadline = base::Clock::time_point::max()) = 0;
  // A ping; fails when it cannot be sent within the limit.
  virtual base::Result<void> Ping(base::Clock::time_point deadline) = 0;
  // Sends a close frame with code (waiting at most a second) and shuts the
  // connection; a read in progress ends. Safe to call more than once.
  virtual void Close(uint16_t code = 1000) = 0;
  // Shuts the connection, without a close frame: what waits on the socket
  // ends, and every later call fails at once. Never blocks: safe in a
  // Context's OnDone callback.
  virtual void Abort() = 0;
};

}  // namespace ovrin::terminal::ws
