// Synchronisation primitives shared by every module: Signal (closed once),
// Notice (one coalescing pending notice), Queue<T> (bounded, closeable),
// WaitGroup, Threads (owner that joins every thread it starts) and WaitFirst,
// which waits for the first of several of these, with an optional time limit.
//
// Signal, Notice and Queue are cheap handles to shared state: copies refer to
// the same primitive, so they can be captured by value in other threads.
//
//   Signal quit;
//   Notice wake;
//   switch (WaitFirst({On(ctx), On(quit), On(wake)}, 3s)) {
//     case -1: /* 3 seconds passed */ break;
//     case 0:  /* ctx ended */ break;
//     ...
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace ovrin::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
inline constexpr Duration kForever = Duration::max();

class Context;

// Undoes a registration (a callback, a watch) when destroyed or released.
// When the callback is running on another thread at that moment, Release
// waits for it to finish, so the callback never outlives its registration.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> undo) : undo_(std::move(undo)) {}
  Registration(Registration&& o) noexcept : undo_(std::exchange(o.undo_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Release();
      undo_ = std::exchange(o.undo_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }
  void Release() {
    if (undo_) std::exchange(undo_, nullptr)();
  }

 private:
  std::function<void()> undo_;
};

// Wakes a waiter in WaitFirst. Watch callbacks hold it by shared pointer, so a
// late wake after the waiter left is harmless.
struct Waker {
  Mutex mu;
  CondVar cv;
  bool woken OVRIN_GUARDED_BY(mu) = false;
  void Wake() OVRIN_EXCLUDES(mu) {
    {
      MutexLock l(mu);
      woken = true;
    }
    cv.NotifyAll();
  }
};

// One thing WaitFirst can wait for. `ready` is checked by the waiter (and, for
// a Notice, takes the notice); `watch` arranges for the waker to be woken when
// readiness may have changed.
struct Waitable {
  std::function<bool()> ready;
  std::function<Registration(std::shared_ptr<Waker>)> watch;
};

// Waits until one of items is ready and returns its index, or -1 when timeout
// passes first. Items are checked in order, so an earlier item wins a tie.
int WaitFirst(std::initializer_list<Waitable> items, Duration timeout = kForever);
int WaitFirst(const std::vector<Waitable>& items, Duration timeout = kForever);

namespace detail {
// A list of watch callbacks, each woken on change.
class Watchers {
 public:
  Registration Add(std::shared_ptr<Waker> w) OVRIN_EXCLUDES(mu_);
  void WakeAll() OVRIN_EXCLUDES(mu_);

 private:
  Mutex mu_;
  uint64_t next_ OVRIN_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::shared_ptr<Waker>> wakers_ OVRIN_GUARDED_BY(mu_);
};
}  // namespace detail

// Closed once; everyone waiting sees it. Close may be called many times.
class Signal {
 public:
  Signal();
  void Close() const;
  bool IsClosed() const;
  // True when closed within timeout.
  bool Wait(Duration timeout = kForever) const;
  // True when closed; false when ctx ended first.
  bool Wait(const Context& ctx) const;
  // Runs fn once when the signal closes (at once, on this thread, when it is
  // closed already). Callbacks run on the closing thread, outside any lock.
  Registration OnClose(std::function<void()> fn) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  friend Waitable On(const Signal& s);
};

// One pending notice: Raise never blocks, several raises before a Take
// coalesce into one.
class Notice {
 public:
  Notice();
  void Raise() const;
  // Takes the pending notice; false when none was pending.
  bool Take() const;
  // Waits for a notice and takes it; false on timeout.
  bool Wait(Duration timeout = kForever) const;

 private:
  struct State {
    Mutex mu;
    CondVar cv;
    bool pending OVRIN_GUARDED_BY(mu) = false;
    detail::Watchers watchers;
  };
  std::shared_ptr<State> s_;
  friend Waitable On(const Notice& n);
};

// Counts outstanding work; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) OVRIN_EXCLUDES(mu_);
  void Done() OVRIN_EXCLUDES(mu_);
  void Wait() OVRIN_EXCLUDES(mu_);
  // True when the count reached zero within timeout.
  bool Wait(Duration timeout) OVRIN_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ OVRIN_GUARDED_BY(mu_) = 0;
};

// Starts fn on a thread of its own. The thread's edge catches: an exception
// that leaves fn is logged ("a thread stopped at a fault: %s") and ends that
// thread alone, never the process; whoever fn serves notices it ended as it
// notices any end. The error "a thread could not be started: %s" when the
// system gives no thread (a limit on threads reached). Any thread.
Result<std::jthread> StartThread(std::function<void()> fn);

// Owns threads: every thread started with Start or Go is joined by Wait or
// by the destructor. Finished threads are reaped as new ones start, so a
// long-lived owner does not accumulate them. Their edges catch as
// StartThread's do.
class Threads {
 public:
  Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads() { Wait(); }
  // Starts fn; StartThread's error when no thread can be had (fn is then
  // dropped without running).
  Result<void> Start(std::function<void()> fn) OVRIN_EXCLUDES(mu_);
  // As Start, throwing std::system_error when no thread can be had: for
  // callers whose own edge catches that.
  void Go(std::function<void()> fn);
  // Joins every thread started so far (and those they start meanwhile).
  void Wait() OVRIN_EXCLUDES(mu_);
  // Threads started and not yet finished.
  size_t Running() const OVRIN_EXCLUDES(mu_);

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap() OVRIN_REQUIRES(mu_);
  mutable Mutex mu_;
  std::list<Entry> entries_ OVRIN_GUARDED_BY(mu_);
};

// A bounded, closeable queue (a channel). Push waits for room; TryPush never
// waits. After Close, pushes fail and pops drain what is left, then fail.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : s_(std::make_shared<State>()) { s_->capacity = capacity == 0 ? 1 : capacity; }

  // False when full or closed.
  bool TryPush(T v) const {
    {
      MutexLock l(s_->mu);
      if (s_->closed || s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(v));
    }
    s_->cv.NotifyAll();
    s_->watchers.WakeAll();
    return true;
  }

  // Waits for room; false when closed, or when timeout passes first.
  bool Push(T v, Duration timeout = kForever) const {
    const auto deadline = DeadlineAfter(timeout);
    {
      MutexLock l(s_->mu);
      while (!s_->closed && s_->items.size() >= s_->capacity) {
        if (!s_->cv.WaitUntil(s_->mu, deadline)) break;
      }
      if (s_->closed || s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(v));
    }
    s_->cv.NotifyAll();
    s_->watchers.WakeAll();
    return true;
  }

  // Waits for room or for ctx to end; false when closed or ctx ended.
  bool Push(T v, const Context& ctx) const;

  std::optional<T> TryPop() const {
    std::optional<T> v;
    {
      MutexLock l(s_->mu);
      if (s_->items.empty()) return std::nullopt;
      v.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->cv.NotifyAll();
    s_->watchers.WakeAll();
    return v;
  }

  // Waits for an item; nothing when closed and empty, or on timeout.
  std::optional<T> Pop(Duration timeout = kForever) const {
    const auto deadline = DeadlineAfter(timeout);
    std::optional<T> v;
    {
      MutexLock l(s_->mu);
      while (!s_->closed && s_->items.empty()) {
        if (!s_->cv.WaitUntil(s_->mu, deadline)) break;
      }
      if (s_->items.empty()) return std::nullopt;
      v.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->cv.NotifyAll();
    s_->watchers.WakeAll();
    return v;
  }

  // Waits for an item or for ctx to end; nothing when closed and empty or ctx ended.
  std::optional<T> Pop(const Context& ctx) const;

  void Close() const {
    {
      MutexLock l(s_->mu);
      s_->closed = true;
    }
    s_->cv.NotifyAll();
    s_->watchers.WakeAll();
  }
  bool Closed() const {
    MutexLock l(s_->mu);
    return s_->closed;
  }
  // Closed and nothing left to pop.
  bool Drained() const {
    MutexLock l(s_->mu);
    return s_->closed && s_->items.empty();
  }
  size_t Size() const {
    MutexLock l(s_->mu);
    return s_->items.size();
  }
  size_t Capacity() const { return s_->capacity; }

 private:
  struct State {
    Mutex mu;
    CondVar cv;
    std::deque<T> items OVRIN_GUARDED_BY(mu);
    size_t capacity = 1;  // set once, before the queue is shared
    bool closed OVRIN_GUARDED_BY(mu) = false;
    detail::Watchers watchers;
  };
  std::shared_ptr<State> s_;
  template <class U>
  friend Waitable OnReadable(const Queue<U>& q);
  template <class U>
  friend Waitable OnWritable(const Queue<U>& q);
};

Waitable On(const Signal& s);
// Ready when a notice is pending; WaitFirst takes it when it picks this item.
Waitable On(const Notice& n);

// Ready when an item can be popped or the queue is closed (then Pop returns nothing).
template <class T>
Waitable OnReadable(const Queue<T>& q) {
  auto s = q.s_;
  return Waitable{[s] {
                    MutexLock l(s->mu);
                    return s->closed || !s->items.empty();
                  },
                  [s](std::shared_ptr<Waker> w) { return s->watchers.Add(std::move(w)); }};
}

// Ready when there is room for an item or the queue is closed.
template <class T>
Waitable OnWritable(const Queue<T>& q) {
  auto s = q.s_;
  return Waitable{[s] {
                    MutexLock l(s->mu);
                    return s->closed || s->items.size() < s->capacity;
                  },
                  [s](std::shared_ptr<Waker> w) { return s->watchers.Add(std::move(w)); }};
}

// A timer as a Waitable: ready once the time point has passed.
Waitable At(Clock::time_point when);

}  // namespace ovrin::base
