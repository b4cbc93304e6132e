#include "menubar/signals.h"

#include <pthread.h>

namespace ovrin::app {

namespace {
sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockInterrupts() {
  sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Interrupts::Interrupts() : ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  watcher_ = std::jthread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // The destructor wakes us with a signal of our own once it set stopping_.
      if (stopping_.load()) return;
      cancel_();
    }
  });
}

Interrupts::~Interrupts() {
  stopping_.store(true);
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace ovrin::app
