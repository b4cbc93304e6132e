/*
 * Implements the waiting behind every deadline: callers try a non-blocking call, and when it would
 * block they come to Wait, which polls until the descriptor is ready. The closed flag and the
 * deadlines live under one mutex. SetDeadline and Close change them there, then close a Signal to
 * wake the poll, and Wait starts over with the new state.
 */
#include "internal/net/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/mutex.h"
#include "internal/base/poll.h"

namespace ovrin::net {

using base::Fail;

const Error& EndOfStream() {
  static const Error e("EOF");
  return e;
}
const Error& Timeout() {
  static const Error e("i/o timeout");
  return e;
}
const Error& Closed() {
  static const Error e("use of closed network connection");
  return e;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // "Connection refused", but not "EOF"-like words in capitals.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

Socket::~Socket() { ::close(fd_); }

void Socket::SetDeadline(Side side, std::optional<Clock::time_point> when) {
  base::Signal changed;
  {
    base::MutexLock l(mu_);
    Direction& d = sides_[int(side)];
    d.deadline = when;
    // Waits under way hold the old signal; later ones get the fresh one left here.
    std::swap(changed, d.changed);
  }
  changed.Close();  // a wait under way looks again
}

void Socket::Close(bool shut) {
  base::Signal read, write;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    read = sides_[0].changed;
    write = sides_[1].changed;
  }
  if (shut) ::shutdown(fd_, SHUT_RDWR);
  read.Close();
  write.Close();
}

bool Socket::Closed() const {
  base::MutexLock l(mu_);
  return closed_;
}

Result<void> Socket::Wait(short events, Side side) {
  for (;;) {
    std::optional<Clock::time_point> deadline;
    base::Signal changed;
    {
      base::MutexLock l(mu_);
      if (closed_) return Fail(net::Closed());
      deadline = sides_[int(side)].deadline;
      // Copied under the same lock as the deadline, so a change made before the poll starts still
      // wakes it.
      changed = sides_[int(side)].changed;
    }
    if (deadline && *deadline <= Clock::now()) return Fail(Timeout());
    auto ready = base::Poll(fd_, events, changed, deadline.value_or(base::kNoDeadline));
    if (ready) {
      // Closing with shut also makes the descriptor ready, so readiness alone does not mean the
      // socket is usable.
      if (Closed()) return Fail(net::Closed());
      return base::Ok();
    }
    // The deadline passed or changed, or the socket was closed: look again.
    if (base::Is(ready.error(), base::DeadlineExceeded()) || base::Is(ready.error(), base::Canceled())) continue;
    return Fail(ready.error());
  }
}

}  // namespace ovrin::net
