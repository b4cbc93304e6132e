// The wake descriptor on macOS: a non-blocking pipe.
#include <fcntl.h>
#include <unistd.h>

#include "internal/base/platform.h"

namespace ovrin::base::platform {

bool OpenWake(WakeFd& w) {
  int fds[2];
  if (!Pipe(fds)) return false;
  // ResetWake reads until nothing is left and would hang on an empty blocking pipe; RaiseWake
  // would likewise stall on a full one.
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  w.readFd = fds[0];
  w.writeFd = fds[1];
  return true;
}

void RaiseWake(const WakeFd& w) {
  char one = 1;
  // A failed write to a full pipe loses nothing: the unread bytes already keep readFd readable.
  [[maybe_unused]] auto n = ::write(w.writeFd, &one, 1);
}

void ResetWake(const WakeFd& w) {
  char buf[64];
  while (::read(w.readFd, buf, sizeof buf) > 0) {
  }
}

void CloseWake(WakeFd& w) {
  if (w.readFd >= 0) ::close(w.readFd);
  if (w.writeFd >= 0) ::close(w.writeFd);
  w.readFd = w.writeFd = -1;
}

}  // namespace ovrin::base::platform
