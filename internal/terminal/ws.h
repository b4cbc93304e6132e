// A WebSocket client for the relay's sockets (ws:// and wss://), over
// Boost.Beast kept out of this header. A socket has no thread of its own:
// each call reads and writes on the calling thread. The calls may come from
// any thread: one read and one write at a time may be outstanding (writes
// and pings are serialised here, reads are the caller's to keep to one
// thread). Every call has its time limit or ends with its Context.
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

// A message read. Its bytes are the socket's own: they stay valid until the
// next Read on it.
struct Message {
  bool binary = false;
  std::string_view data;
};

class Socket {
 public:
  // Connects (TLS for wss, checking the server's certificate and name) and
  // makes the WebSocket handshake before deadline or the end of ctx.
  static base::Result<std::unique_ptr<Socket>> Dial(const base::Context& ctx, const std::string& url,
                                                    base::Clock::time_point deadline);
  virtual ~Socket() = default;

  virtual base::Result<void> SendText(std::string_view text, base::Clock::time_point deadline) = 0;
  virtual base::Result<void> SendBinary(std::string_view data, base::Clock::time_point deadline) = 0;
  // Reads one message (at most kReadLimit bytes) until ctx ends or deadline.
  // A closed socket, an oversized message or a cancelled read leave the
  // socket unusable.
  virtual base::Result<Message> Read(const base::Context& ctx,
                                     base::Clock::time_point deadline = base::Clock::time_point::max()) = 0;
  // A ping; fails when it cannot be sent within the limit.
  virtual base::Result<void> Ping(base::Clock::time_point deadline) = 0;
  // Sends a close frame with code (waiting at most a second) and shuts the
  // connection; a read in progress ends. Safe to call more than once.
  virtual void Close(uint16_t code = 1000) = 0;
  // Shuts the connection at once, without a close frame; a read in progress
  // ends. Never blocks: safe in a Context's OnDone callback.
  virtual void Abort() = 0;
};

}  // namespace ovrin::terminal::ws
