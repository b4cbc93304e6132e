// Delivering a task's outcome, and the outcomes kept in the outbox for a
// later run of the loop.
#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/retry.h"
#include "internal/base/text.h"
#include "internal/runner/attempts.h"
#include "internal/runner/internal.h"

namespace ovrin::runner {

namespace {

constexpr size_t kCutResult = 20000;

}  // namespace

Runner::engine::sending Runner::engine::sendOnce(const api::Client& client, outbox::entry& e, bool kept) const {
  auto [ctx, done] = base::WithTimeout(base::Context::Background(), timings.deliverLimit);
  auto r = client.Finish(ctx, e.task, e.outcome);
  done();
  if (r) return {sent::delivered, std::nullopt};
  int status = base::StatusOf(r.error());
  if (status == 401 || status == 404) return {sent::dropped, r.error()};
  // The service has an outcome for the task already (an earlier attempt
  // reached it and its answer was lost): sending it again never succeeds.
  if (status == 409) return {sent::dropped, r.error()};
  base::Logf("task {}: the result could not be sent: {}", e.task, r.error().Text());
  if ((status == 413 || status == 422) && !e.cut) {
    // Too large or not accepted: the next attempts send less.
    e.outcome.Result = base::Clip(e.outcome.Result, kCutResult);
    e.outcome.Diff.clear();
    e.cut = true;
    if (kept) {
      if (auto w = box.replace(e); !w)
        base::Logf("task {}: the kept result could not be cut: {}", e.task, w.error().Text());
    }
  }
  return {sent::again, r.error()};
}

void Runner::engine::deliver(const base::Context& loop, const api::Client& client, const std::string& server,
                             int64_t id, const std::string& worktree, api::Outcome outcome) {
  outbox::entry e;
  e.server = server;
  e.task = id;
  e.worktree = worktree;
  e.outcome = std::move(outcome);
  // Kept before the first attempt: whatever happens from here on (a quit,
  // the attempts running out, the process killed), the outcome is on disk.
  // Marked as being sent before it is written, so that the loop never
  // sends it beside this delivery.
  box.name(e);
  {
    base::MutexLock l(mu);
    delivering.insert(e.file);
  }
  bool kept = true;
  if (auto put = box.put(e); !put) {
    kept = false;
    base::Logf("task {}: the result could not be kept for a later delivery: {}", id, put.error().Text());
  }

  // The attempts have contexts of their own, so that a stopped or shut-down
  // task is still delivered; but once the loop ends (a quit) no wait
  // between attempts holds the runner up: the outcome stays in the outbox.
  base::Retry retry{.attempts = timings.deliverAttempts, .wait = timings.deliverUnit, .maxWait = timings.deliverMax};
  sent last = sent::again;
  attemptAtLeastOnce(loop, retry, [&](int) {
    last = sendOnce(client, e, kept).kind;
    return last == sent::again ? base::Attempt::Again : base::Attempt::Done;
  });

  if (last != sent::again) {
    box.remove(e);
  } else if (kept) {
    base::Logf("task {}: the result is kept and sent when the runner is back in touch with Ovrin", id);
  }
  {
    base::MutexLock l(mu);
    delivering.erase(e.file);
  }
}

size_t Runner::engine::sendWaiting(const base::Context& ctx, const api::Client& client, const std::string& server) {
  if (!box.any()) return waitingHere = 0;
  box.save();  // what waits in memory for room on the disk
  if (base::Clock::now() < waitingNext) return waitingHere;
  base::Retry pace{.wait = timings.deliverUnit, .maxWait = timings.deliverMax};
  std::vector<outbox::entry> here;
  for (auto& e : box.list()) {
    base::MutexLock l(mu);
    // Not those a task of this run is still sending, nor those of another
    // service (from before a switch of servers), which wait for it.
    // A delivery that ended since the list was read removed its file
    // before it let go of the entry.
    if (!delivering.count(e.file) && e.server == server && box.has(e)) here.push_back(std::move(e));
  }
  waitingHere = here.size();
  for (auto& e : here) {
    if (ctx.IsDone()) return waitingHere;
    auto s = sendOnce(client, e, true);
    if (s.kind == sent::again) {
      // Oldest first: the rest wait for this one.
      ++waitingFailures;
      waitingNext = base::Clock::now() + pace.After(waitingFailures);
      return waitingHere;
    }
    box.remove(e);
    --waitingHere;
    if (s.kind == sent::dropped) {
      base::Logf("task {}: the kept result was dropped: {}", e.task, s.err ? s.err->Text() : "");
    } else {
      base::Logf("task {}: the kept result was sent", e.task);
    }
  }
  waitingFailures = 0;
  return waitingHere;
}

std::vector<std::string> Runner::engine::waitingWorktrees() const {
  std::vector<std::string> keep;
  for (auto& e : box.list()) {
    if (!e.worktree.empty()) keep.push_back(e.worktree);
  }
  return keep;
}

}  // namespace ovrin::runner
