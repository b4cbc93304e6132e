// The process's interrupt watch: a Context cancelled when the process receives
// SIGINT or SIGTERM. The signals are blocked in the calling thread (and so in
// every thread it starts afterwards) and taken by a watcher thread of the
// watch's own; the watch joins it and restores the signal mask when it ends.
// main blocks both signals before it starts any thread, so that no other
// thread takes them with their default action.
//
//   menubar::Interrupts watch;
//   auto err = approve::Main(watch.Context());
#pragma once

#include <pthread.h>

#include <atomic>
#include <csignal>

#include "internal/base/context.h"

namespace ovrin::menubar {

// Blocks SIGINT and SIGTERM in the calling thread (call first thing in main).
void BlockInterrupts();

class Interrupts {
 public:
  Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  // Stops and joins the watcher, then restores the signal mask it found.
  ~Interrupts();

  // Ended (Canceled) once SIGINT or SIGTERM arrived.
  const base::Context& Context() const { return ctx_; }

 private:
  static void* watch(void* self);
  // Enough for sigwait and a cancellation (its callbacks wake waiters).
  static constexpr size_t kWatcherStack = 512 * 1024;

  base::Context ctx_;
  base::CancelFunc cancel_;
  sigset_t old_{};
  std::atomic<bool> stopping_{false};
  pthread_t watcher_{};
  bool started_ = false;
};

}  // namespace ovrin::menubar
