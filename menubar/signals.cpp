#include "menubar/signals.h"

#include <pthread.h>

namespace ovrin::menubar {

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
  // A plain thread with a small stack: git and Claude Code start the helper
  // roles for each request, and a std::thread (an 8 MiB stack, and a malloc
  // arena of its own made for freeing its start record) cost them a tenth of
  // their start.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWatcherStack);
  started_ = pthread_create(&watcher_, &attr, &Interrupts::watch, this) == 0;
  pthread_attr_destroy(&attr);
  // Without a watcher the signals end the process as they would by default.
  if (!started_) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void* Interrupts::watch(void* self) {
  auto* w = static_cast<Interrupts*>(self);
  sigset_t set = interruptSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // The destructor wakes us with a signal of our own once it set stopping_.
    if (w->stopping_.load()) return nullptr;
    w->cancel_();
  }
}

Interrupts::~Interrupts() {
  if (started_) {
    stopping_.store(true);
    pthread_kill(watcher_, SIGTERM);
    pthread_join(watcher_, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace ovrin::menubar
