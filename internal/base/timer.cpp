#include "internal/base/timer.h"

#include <map>

namespace ovrin::base {

namespace {

class TimerThread {
 public:
  TimerThread() : thread_([this](std::stop_token st) { loop(st); }) {}
  ~TimerThread() {
    {
      // Under the lock: the loop checks for the stop and then waits without
      // letting go of it, so the wake-up below cannot fall in between.
      MutexLock l(mu_);
      thread_.request_stop();
    }
    cv_.NotifyAll();
  }

  Registration Schedule(Clock::time_point when, std::function<void()> fn) OVRIN_EXCLUDES(mu_) {
    uint64_t id;
    {
      MutexLock l(mu_);
      id = next_++;
      due_.emplace(std::make_pair(when, id), std::move(fn));
    }
    cv_.NotifyAll();
    return Registration([this, when, id] {
      MutexLock l(mu_);
      if (due_.erase({when, id}) > 0) return;
      if (std::this_thread::get_id() == thread_.get_id()) return;
      while (running_ == id) cv_.Wait(mu_);
    });
  }

 private:
  void loop(std::stop_token st) OVRIN_EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto it = due_.begin();
      if (Clock::time_point next = it->first.first; next > Clock::now()) {
        // A copy: the entry may be erased while the lock is released.
        cv_.WaitUntil(mu_, next);
        continue;
      }
      uint64_t id = it->first.second;
      auto fn = std::move(it->second);
      due_.erase(it);
      running_ = id;
      l.Unlock();
      fn();
      l.Lock();
      running_ = 0;
      cv_.NotifyAll();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> due_ OVRIN_GUARDED_BY(mu_);
  uint64_t next_ OVRIN_GUARDED_BY(mu_) = 1;
  uint64_t running_ OVRIN_GUARDED_BY(mu_) = 0;
  std::jthread thread_;  // last: started after the fields it uses
};

TimerThread& timers() {
  static TimerThread t;
  return t;
}

}  // namespace

Registration Timers::Schedule(Clock::time_point when, std::function<void()> fn) {
  return timers().Schedule(when, std::move(fn));
}

}  // namespace ovrin::base
