// A non-blocking descriptor with a deadline for each direction: the waiting
// that Conn, Listener, Datagram and TLS share. Module-internal.
#pragma once

#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/net/net.h"

namespace ovrin::net {

class Socket {
 public:
  enum class Side { Read = 0, Write = 1 };

  // Takes fd (non-blocking, close-on-exec); closes it when destroyed.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // A wait of side already under way sees the new deadline at once.
  void SetDeadline(Side side, std::optional<Clock::time_point> when);
  // Makes every wait fail with Closed(), now and later. With shut set the
  // connection is shut down too, so that the peer sees its end. The
  // descriptor stays open until destruction, so that a thread still inside a
  // call never meets a reused descriptor number.
  void Close(bool shut);
  bool Closed() const;
  // Waits until the descriptor is ready for events (POLLIN, POLLOUT), within
  // side's deadline. Errors: Timeout(), Closed(), or the poll's own.
  Result<void> Wait(short events, Side side);

 private:
  struct Direction {
    std::optional<Clock::time_point> deadline;
    base::Signal changed;  // closed, and replaced, when the deadline changes
  };
  const int fd_;
  mutable base::Mutex mu_;
  bool closed_ OVRIN_GUARDED_BY(mu_) = false;
  Direction sides_[2] OVRIN_GUARDED_BY(mu_);
};

// errno in words, as network errors read: "connection refused".
std::string errnoText(int err);

}  // namespace ovrin::net
