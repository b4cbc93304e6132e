// The mutex that every module uses, with what it guards stated in the code
// and checked by clang's thread-safety analysis (-Wthread-safety, an error in
// clang builds): a member marked OVRIN_GUARDED_BY(mu_) may be touched only
// with mu_ held, and a function marked OVRIN_REQUIRES(mu_) only called so.
// Other compilers see plain annotation-free code.
//
//   class Counter {
//    public:
//     void Add() OVRIN_EXCLUDES(mu_) {
//       base::MutexLock l(mu_);
//       n_++;
//     }
//    private:
//     base::Mutex mu_;
//     int n_ OVRIN_GUARDED_BY(mu_) = 0;
//   };
//
// A thread that waits for a change holds the mutex and waits on a CondVar
// with it; the mutex is given up while it waits and held again after. The
// condition is tested in the caller's own loop, where the analysis sees each
// guarded read under the lock; a timed wait keeps one deadline across its
// turns, so that spurious wake-ups do not stretch it:
//
//   const auto deadline = base::DeadlineAfter(timeout);
//   base::MutexLock l(mu_);
//   while (!done_) {
//     if (!cv_.WaitUntil(mu_, deadline)) return done_;
//   }
//   return true;
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define OVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OVRIN_THREAD_ANNOTATION(x)
#endif

#define OVRIN_CAPABILITY(x) OVRIN_THREAD_ANNOTATION(capability(x))
#define OVRIN_SCOPED_CAPABILITY OVRIN_THREAD_ANNOTATION(scoped_lockable)
#define OVRIN_GUARDED_BY(x) OVRIN_THREAD_ANNOTATION(guarded_by(x))
#define OVRIN_PT_GUARDED_BY(x) OVRIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define OVRIN_REQUIRES(...) OVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OVRIN_EXCLUDES(...) OVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OVRIN_ACQUIRE(...) OVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OVRIN_RELEASE(...) OVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OVRIN_TRY_ACQUIRE(...) OVRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OVRIN_RETURN_CAPABILITY(x) OVRIN_THREAD_ANNOTATION(lock_returned(x))
#define OVRIN_ASSERT_CAPABILITY(x) OVRIN_THREAD_ANNOTATION(assert_capability(x))
// For the rare function the analysis cannot follow; say why beside it.
#define OVRIN_NO_THREAD_SAFETY_ANALYSIS OVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ovrin::base {

// A non-recursive mutex. It meets the standard's Lockable requirements, but
// code takes it through a MutexLock.
class OVRIN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() OVRIN_ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() OVRIN_RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  bool try_lock() OVRIN_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }

  // Ends the process unless this thread holds the mutex; from here on the
  // analysis takes it as held. For the rare place where the mutex is held
  // under a name the analysis cannot match (a reference to the object that
  // holds it), not as a way around a lock.
  void AssertHeld() const OVRIN_ASSERT_CAPABILITY(this) {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    std::fputs("a mutex was not held where it must be\n", stderr);
    std::abort();
  }

 private:
  std::mutex mu_;
  // The thread holding mu_, for AssertHeld: only the holder writes its own
  // id, so a thread reads its own id here only while it holds mu_.
  std::atomic<std::thread::id> owner_{};
};

// Holds a Mutex for the rest of the scope. Unlock and Lock let go of it and
// take it again in the middle (to call out without it); the destructor lets
// go only when it is held.
class OVRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) OVRIN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() OVRIN_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() OVRIN_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void Lock() OVRIN_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// The deadline that is timeout from now; the end of time for a timeout too
// long to add (a wait "forever").
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + timeout;
}

// Waits for a change made under a Mutex. Spurious wake-ups happen, so
// callers wait in a loop on their condition (see the top of this file).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Gives up mu until notified, then holds it again.
  void Wait(Mutex& mu) OVRIN_REQUIRES(mu) { cv_.wait(mu); }
  // As Wait, or until the deadline passes. False when it passed.
  template <class Clock, class Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline) OVRIN_REQUIRES(mu) {
    if (deadline == std::chrono::time_point<Clock, Dur>::max()) {
      cv_.wait(mu);
      return true;
    }
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace ovrin::base
