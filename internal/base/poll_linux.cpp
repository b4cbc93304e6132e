// The wake descriptor on Linux: one eventfd.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "internal/base/platform.h"

namespace ovrin::base::platform {

bool OpenWake(WakeFd& w) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  // One descriptor serves as both ends, so CloseWake closes it once, through readFd.
  w.readFd = w.writeFd = fd;
  return true;
}

void RaiseWake(const WakeFd& w) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(w.writeFd, &one, sizeof one);
}

void ResetWake(const WakeFd& w) {
  uint64_t count;
  // A single read returns the whole counter and sets it to zero, however many raises came before,
  // so no loop is needed.
  [[maybe_unused]] auto n = ::read(w.readFd, &count, sizeof count);
}

void CloseWake(WakeFd& w) {
  if (w.readFd >= 0) ::close(w.readFd);
  w.readFd = w.writeFd = -1;
}

}  // namespace ovrin::base::platform
