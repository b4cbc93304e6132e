/*
 * Provides the blocking primitives and the threads that use them. WaitFirst polls a list of
 * Waitables and, when none is ready, registers one Waker with each and sleeps until it is woken,
 * then polls again; a wake is only a hint, and ready() decides. Signal stays closed once closed
 * and runs its callbacks, while Notice is consumed by whoever takes it. Threads owns the threads
 * it starts and joins them in Wait or at a later Start.
 */
#include "internal/base/sync.h"

#include <atomic>
#include <system_error>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timer.h"

namespace ovrin::base {

// ---- Watchers

namespace detail {

Registration Watchers::Add(std::shared_ptr<Waker> w) {
  MutexLock l(mu_);
  uint64_t id = next_++;
  wakers_.emplace(id, std::move(w));
  // The registration never outlives the primitive: WaitFirst holds the
  // primitive's state for as long as it watches.
  return Registration([this, id] {
    MutexLock l(mu_);
    wakers_.erase(id);
  });
}

void Watchers::WakeAll() {
  std::vector<std::shared_ptr<Waker>> ws;
  {
    // Copies the wakers under the lock and wakes them outside it, so a woken thread can release
    // its registration without waiting here. The shared pointers keep a waker alive even if its
    // WaitFirst returns meanwhile.
    MutexLock l(mu_);
    ws.reserve(wakers_.size());
    for (auto& [id, w] : wakers_) ws.push_back(w);
  }
  for (auto& w : ws) w->Wake();
}

}  // namespace detail

// ---- WaitFirst

int WaitFirst(const std::vector<Waitable>& items, Duration timeout) {
  // Polls in list order, so the lowest ready index wins, and a zero timeout still gets this one
  // look. It stops at the first hit because ready() may consume, as it does for a Notice.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].ready()) return int(i);
  }
  if (timeout <= Duration::zero()) return -1;
  auto waker = std::make_shared<Waker>();
  std::vector<Registration> regs;
  regs.reserve(items.size());
  // Registers before polling again: something that became ready between the first poll and its
  // registration wakes nobody, but the next poll sees it.
  for (auto& it : items) regs.push_back(it.watch(waker));
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].ready()) return int(i);
    }
    MutexLock l(waker->mu);
    while (!waker->woken) {
      if (!waker->cv.WaitUntil(waker->mu, deadline) && !waker->woken) return -1;
    }
    // Cleared before the next poll, so a wake that arrives during that poll sets the flag again
    // and the following wait returns at once.
    waker->woken = false;
  }
}

int WaitFirst(std::initializer_list<Waitable> items, Duration timeout) {
  return WaitFirst(std::vector<Waitable>(items), timeout);
}

// ---- Signal

struct Signal::State {
  Mutex mu;
  CondVar cv;
  bool closed OVRIN_GUARDED_BY(mu) = false;
  uint64_t next OVRIN_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks OVRIN_GUARDED_BY(mu);  // waiting for the close
  uint64_t running OVRIN_GUARDED_BY(mu) = 0;                                 // callback being run by Close
  // Lets a registration released from inside its own callback see that it is on the closing
  // thread; waiting there would never end.
  std::thread::id runner OVRIN_GUARDED_BY(mu);
};

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::Close() const {
  MutexLock l(s_->mu);
  // A second Close returns at once, even while the first is still running callbacks.
  if (s_->closed) return;
  s_->closed = true;
  s_->cv.NotifyAll();
  // Callbacks stay in the table until their turn, so a registration released
  // meanwhile removes its callback before it runs.
  while (!s_->callbacks.empty()) {
    auto it = s_->callbacks.begin();
    uint64_t id = it->first;
    auto fn = std::move(it->second);
    s_->callbacks.erase(it);
    s_->running = id;
    s_->runner = std::this_thread::get_id();
    // Callbacks run unlocked, so they may use this signal or release registrations.
    l.Unlock();
    fn();
    l.Lock();
    s_->running = 0;
    s_->cv.NotifyAll();
  }
}

bool Signal::IsClosed() const {
  MutexLock l(s_->mu);
  return s_->closed;
}

bool Signal::Wait(Duration timeout) const {
  const auto deadline = DeadlineAfter(timeout);
  MutexLock l(s_->mu);
  while (!s_->closed) {
    if (!s_->cv.WaitUntil(s_->mu, deadline)) return s_->closed;
  }
  return true;
}

// The signal comes first in the list, so when both have ended the result is true.
bool Signal::Wait(const Context& ctx) const { return WaitFirst({On(*this), On(ctx)}) == 0; }

Registration Signal::OnClose(std::function<void()> fn) const {
  MutexLock l(s_->mu);
  if (s_->closed) {
    // On a closed signal the callback runs right here on the calling thread, and the empty
    // registration has nothing to undo.
    l.Unlock();
    fn();
    return {};
  }
  uint64_t id = s_->next++;
  s_->callbacks.emplace(id, std::move(fn));
  return Registration([s = s_, id] {
    MutexLock l(s->mu);
    // A callback that has not started is simply removed. One running on another thread is waited
    // for, so once the release returns, what the callback uses may be destroyed.
    if (s->callbacks.erase(id) > 0) return;
    if (s->runner == std::this_thread::get_id()) return;  // released from inside the callback
    while (s->running == id) s->cv.Wait(s->mu);
  });
}

Waitable On(const Signal& sig) {
  auto s = sig.s_;
  return Waitable{[s] {
                    MutexLock l(s->mu);
                    return s->closed;
                  },
                  [sig](std::shared_ptr<Waker> w) { return sig.OnClose([w] { w->Wake(); }); }};
}

// ---- Notice

Notice::Notice() : s_(std::make_shared<State>()) {}

void Notice::Raise() const {
  {
    MutexLock l(s_->mu);
    // A flag, not a count: raising twice before a Take gives one true.
    s_->pending = true;
  }
  s_->cv.NotifyAll();
  s_->watchers.WakeAll();
}

bool Notice::Take() const {
  MutexLock l(s_->mu);
  return std::exchange(s_->pending, false);
}

bool Notice::Wait(Duration timeout) const {
  const auto deadline = DeadlineAfter(timeout);
  MutexLock l(s_->mu);
  while (!s_->pending) {
    if (!s_->cv.WaitUntil(s_->mu, deadline) && !s_->pending) return false;
  }
  s_->pending = false;
  return true;
}

Waitable On(const Notice& n) {
  auto s = n.s_;
  return Waitable{[s] {
                    MutexLock l(s->mu);
                    // Being ready takes the notice, so a WaitFirst that returns its index has
                    // already consumed it.
                    return std::exchange(s->pending, false);
                  },
                  [s](std::shared_ptr<Waker> w) { return s->watchers.Add(std::move(w)); }};
}

// ---- WaitGroup

void WaitGroup::Add(int n) {
  MutexLock l(mu_);
  count_ += n;
  // The count stops at zero: Add(-1) on an idle group leaves 0, not -1.
  if (count_ <= 0) {
    count_ = 0;
    cv_.NotifyAll();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock l(mu_);
  while (count_ != 0) cv_.Wait(mu_);
}

bool WaitGroup::Wait(Duration timeout) {
  const auto deadline = DeadlineAfter(timeout);
  MutexLock l(mu_);
  while (count_ != 0) {
    if (!cv_.WaitUntil(mu_, deadline)) return count_ == 0;
  }
  return true;
}

// ---- Threads

namespace {

// The edge of every thread started here: what fn lets out ends this thread.
void edge(std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    Logf("a thread stopped at a fault: {}", Outside(e.what()));
  } catch (...) {
    Log("a thread stopped at a fault of an unknown kind");
  }
}

Error cannotStart(const std::system_error& e) {
  return Error(fmt::format("a thread could not be started: {}", e.code().message()));
}

}  // namespace

Result<std::jthread> StartThread(std::function<void()> fn) {
  try {
    return std::jthread([fn = std::move(fn)]() mutable {
      edge(fn);
      // Destroys the captures on this thread before it ends, so joining it also waits for their
      // destructors.
      fn = nullptr;
    });
  } catch (const std::system_error& e) {
    return Fail(cannotStart(e));
  }
}

Result<void> Threads::Start(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  MutexLock l(mu_);
  // Joins threads that have finished since the last call, so the list does not grow with each
  // thread ever started.
  reap();
  // The function (and what it captured) is destroyed before the thread counts
  // as finished: reap joins finished threads under mu_, and a capture's
  // destructor may well start another thread here.
  try {
    entries_.push_back(Entry{std::jthread([fn = std::move(fn), finished]() mutable {
                               edge(fn);
                               fn = nullptr;
                               finished->store(true);
                             }),
                             finished});
  } catch (const std::system_error& e) {
    return Fail(cannotStart(e));
  }
  return Ok();
}

void Threads::Go(std::function<void()> fn) {
  if (auto r = Start(std::move(fn)); !r) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), r.error().Text());
  }
}

void Threads::reap() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->finished->load()) {
      // The finished flag is a thread's last step, so this join hardly waits although mu_ is held.
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Threads::Wait() {
  for (;;) {
    std::list<Entry> taken;
    {
      MutexLock l(mu_);
      if (entries_.empty()) return;
      // Moves the entries out and joins them unlocked, since a running thread may call Start on
      // this object. The loop then picks up threads added meanwhile.
      taken.splice(taken.end(), entries_);
    }
    for (auto& e : taken) e.thread.join();
  }
}

size_t Threads::Running() const {
  MutexLock l(mu_);
  size_t n = 0;
  // Finished threads stay in the list until they are reaped, so they are left out by their flag.
  for (auto& e : entries_) n += e.finished->load() ? 0 : 1;
  return n;
}

// ---- timers as waitables

Waitable At(Clock::time_point when) {
  // Stays ready once the time has passed; the timer only wakes the waiter to look again.
  return Waitable{[when] { return Clock::now() >= when; },
                  [when](std::shared_ptr<Waker> w) { return Timers::Schedule(when, [w] { w->Wake(); }); }};
}

}  // namespace ovrin::base
