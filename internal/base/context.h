// Context: the cancellation tree. Every long operation takes one; cancelling a
// context ends everything below it. A context is a cheap handle.
//
//   auto [task, cancel] = WithCancelCause(loop);
//   auto reg = task.OnDone([pid] { kill(-pid, SIGKILL); });
//   ...
//   cancel(StopCause());          // task.Err() == Canceled(), task.Cause() is StopCause()
//
//   auto [send, done] = WithTimeout(WithoutCancel(task), 20s);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace ovrin::base {

// "context canceled"
const Error& Canceled();
// "context deadline exceeded"
const Error& DeadlineExceeded();

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // Closed when the context ends. Never closes for Background.
  Signal Done() const;
  bool IsDone() const;
  // Canceled() or DeadlineExceeded() once ended; nothing while live.
  std::optional<Error> Err() const;
  // The cause given to the cancel function (or inherited from the parent that
  // ended this one); Err() when none was given; nothing while live.
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (kForever when none; zero when past).
  Duration Remaining() const;
  // Runs fn once when the context ends (at once when it has ended already).
  Registration OnDone(std::function<void()> fn) const;
  // Waits for d; false when the context ended first.
  bool Sleep(Duration d) const;

  struct Impl;

 private:
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

// A child that ends with its parent or when cancel is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, but the cancel function records a cause (see Cause).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends when the time limit passes (Err: DeadlineExceeded).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration limit);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
// A context that is never ended by parent (nor by anything else).
Context WithoutCancel(const Context& parent);

Waitable On(const Context& ctx);

}  // namespace ovrin::base

// Queue operations that wait on a Context (declared in sync.h).

namespace ovrin::base {

template <class T>
bool Queue<T>::Push(T v, const Context& ctx) const {
  for (;;) {
    if (ctx.IsDone()) return false;
    {
      MutexLock l(s_->mu);
      if (s_->closed) return false;
      if (s_->items.size() < s_->capacity) {
        s_->items.push_back(std::move(v));
        break;
      }
    }
    WaitFirst({On(ctx), OnWritable(*this)});
  }
  s_->cv.NotifyAll();
  s_->watchers.WakeAll();
  return true;
}

template <class T>
std::optional<T> Queue<T>::Pop(const Context& ctx) const {
  for (;;) {
    if (auto v = TryPop()) return v;
    if (Closed()) {
      if (auto v = TryPop()) return v;
      return std::nullopt;
    }
    if (ctx.IsDone()) return std::nullopt;
    WaitFirst({On(ctx), OnReadable(*this)});
  }
}

}  // namespace ovrin::base
