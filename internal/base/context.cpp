/*
 * Implements the cancellation tree on shared state blocks. A child registers a callback on its
 * parent's done signal, so an end travels downward, while cancel functions and deadline timers end
 * one node directly. These paths meet in Impl::end, where the first caller fixes the error and
 * cause and later ones change nothing. The callbacks and cancel functions hold weak pointers, so
 * holding one does not keep a context alive.
 */
#include "internal/base/context.h"

#include "internal/base/timer.h"

namespace ovrin::base {

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::Impl {
  Signal done;
  bool never = false;  // Background and WithoutCancel: never ends
  Mutex mu;
  std::optional<Error> err OVRIN_GUARDED_BY(mu);
  std::optional<Error> cause OVRIN_GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline;  // set before the context is shared
  Registration parent;                        // our callback on the parent's end
  Registration timer;                         // our deadline

  // err is set before done closes, so whoever is woken by the signal finds the reason in place.
  // Close runs after the lock is released because callbacks on done, such as the one from
  // newChild, lock mu themselves.
  void end(const Error& e, std::optional<Error> c) OVRIN_EXCLUDES(mu) {
    {
      MutexLock l(mu);
      if (err) return;
      err = e;
      cause = c ? std::move(c) : std::optional<Error>(e);
    }
    done.Close();
  }
};

namespace {

// The inherited deadline is only copied, without a timer: when it passes, the parent ends and its
// callback hands DeadlineExceeded down. A parent that never ends needs no callback.
std::shared_ptr<Context::Impl> newChild(const std::shared_ptr<Context::Impl>& parent) {
  auto impl = std::make_shared<Context::Impl>();
  impl->deadline = parent->deadline;
  if (parent->never) return impl;
  std::weak_ptr<Context::Impl> weak = impl;
  std::weak_ptr<Context::Impl> wparent = parent;
  impl->parent = parent->done.OnClose([weak, wparent] {
    auto child = weak.lock();
    auto p = wparent.lock();
    if (!child || !p) return;
    std::optional<Error> err, cause;
    {
      MutexLock l(p->mu);
      err = p->err;
      cause = p->cause;
    }
    // The cause is passed on unchanged, so a cause given at the top shows in Cause() of a
    // grandchild while its Err() stays Canceled().
    child->end(err ? *err : Canceled(), cause);
  });
  return impl;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<Impl> bg = [] {
    auto i = std::make_shared<Impl>();
    i->never = true;
    return i;
  }();
  return Context(bg);
}

Signal Context::Done() const { return impl_->done; }

bool Context::IsDone() const { return impl_->done.IsClosed(); }

std::optional<Error> Context::Err() const {
  MutexLock l(impl_->mu);
  return impl_->err;
}

std::optional<Error> Context::Cause() const {
  MutexLock l(impl_->mu);
  return impl_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const { return impl_->deadline; }

Duration Context::Remaining() const {
  if (!impl_->deadline) return kForever;
  auto left = *impl_->deadline - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (impl_->never) return {};
  return impl_->done.OnClose(std::move(fn));
}

bool Context::Sleep(Duration d) const {
  if (impl_->never) {
    // A year stands in for forever, since sleep_for may overflow when it adds a huge duration to
    // the current time.
    if (d == kForever) d = std::chrono::hours(24 * 365);
    std::this_thread::sleep_for(d);
    return true;
  }
  return !impl_->done.Wait(d);
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto impl = newChild(parent.impl_);
  std::weak_ptr<Context::Impl> weak = impl;
  CancelCauseFunc cancel = [weak](Error cause) {
    if (auto i = weak.lock()) i->end(Canceled(), std::move(cause));
  };
  return {Context(impl), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = cancel] { cancel(Canceled()); }};  // clang 14 cannot capture a binding
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto impl = newChild(parent.impl_);
  // The nearer deadline wins: with 5 s left on the parent and 20 s asked for here, Deadline()
  // stays at 5 s. The timer below is still set for 20 s, but the parent's end gets there first.
  if (!impl->deadline || deadline < *impl->deadline) impl->deadline = deadline;
  std::weak_ptr<Context::Impl> weak = impl;
  impl->timer = Timers::Schedule(deadline, [weak] {
    if (auto i = weak.lock()) i->end(DeadlineExceeded(), std::nullopt);
  });
  CancelFunc cancel = [weak] {
    if (auto i = weak.lock()) i->end(Canceled(), std::nullopt);
  };
  return {Context(impl), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration limit) {
  // Limits of a hundred years or more count as no limit, because adding them to the current time
  // could overflow the time point.
  if (limit >= std::chrono::hours(24 * 365 * 100)) return WithCancel(parent);
  return WithDeadline(parent, Clock::now() + limit);
}

Context WithoutCancel(const Context&) {
  // The new state takes nothing from the parent, so its deadline is dropped as well as its
  // cancellation.
  auto impl = std::make_shared<Context::Impl>();
  impl->never = true;
  return Context(impl);
}

Waitable On(const Context& ctx) { return On(ctx.Done()); }

}  // namespace ovrin::base
