/*
 * Carries pictures from a bounded queue to the service on one thread. A picture enters through
 * add; the thread started by the constructor pops it and hands it to send, which reads,
 * de-duplicates, uploads and reports it. The counters behind mu_ are shared by both ends, so a
 * refusal seen by send also stops add. Closing the queue lets the thread drain what is left and
 * then close done_.
 */
#include "internal/runner/pictures.h"

#include <algorithm>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/runner/attempts.h"

namespace ovrin::runner {

pictures::pictures(api::Client client, int64_t id, reporter& rep, PictureTimings t, base::Context hurry)
    : client_(std::move(client)), id_(id), reporter_(rep), t_(t), hurry_(std::move(hurry)), queue_(t.queue) {
  // The attempt's own context carries the limit; the client's must not be shorter.
  client_.timeout = std::max(client_.timeout, t_.attemptLimit);
  // Started last in the body because the thread uses client_, whose timeout has just been raised.
  thread_ = std::jthread([this] { loop(); });
}

pictures::~pictures() { close(); }

std::unique_ptr<pictures> newPictures(api::Client client, int64_t id, reporter& rep, PictureTimings t,
                                      base::Context hurry) {
  return std::make_unique<pictures>(std::move(client), id, rep, t, std::move(hurry));
}

void pictures::add(const std::string& caption, std::string data, std::string path) {
  if (data.empty() && path.empty()) return;
  {
    base::MutexLock l(mu_);
    // An early check only: sent_ may still grow while this picture waits, so send checks again.
    if (refused_ || sent_ >= t_.perTask) return;
    if (queue_.TryPush(shown{caption, std::move(data), std::move(path)})) return;
  }
  // Not taken: the queue is full, or closed (the task is past its pictures).
  if (!queue_.Closed()) base::Logf("task {}: a picture was left out, too many were waiting", id_);
}

void pictures::loop() {
  while (auto s = queue_.Pop()) send(s->label, s->data, s->path);
  done_.Close();
}

void pictures::send(const std::string& caption, const std::string& data, const std::string& path) {
  std::string read;
  if (!path.empty()) read = readPicture(path, t_.fileLimit);
  const std::string& bytes = path.empty() ? data : read;
  if (bytes.empty()) return;

  // Taken over the content, so the same picture given once as bytes and once as a file counts as
  // one.
  std::string digest = base::Sha256(bytes);
  {
    base::MutexLock l(mu_);
    // sent_ counts successful uploads, so a picture that failed uses up none of the budget.
    if (refused_ || sent_ >= t_.perTask) return;
    // Taken once per task, even when its upload fails below.
    if (!seen_.insert(std::move(digest)).second) return;
  }

  std::string label = base::Clip(base::TrimSpace(caption), t_.captionLimit);
  // Waits of retryUnit × the attempts made so far: 5 s, then 10 s.
  base::Retry retry{.attempts = t_.attempts, .wait = t_.retryUnit, .growth = base::Retry::Growth::Linear};
  attemptAtLeastOnce(hurry_, retry, [&](int) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), t_.attemptLimit);
    auto id = client_.Picture(ctx, id_, label, bytes);
    cancel();
    if (id) {
      {
        base::MutexLock l(mu_);
        ++sent_;
      }
      reporter_.addPicture(label, *id);
      return base::Attempt::Done;
    }
    int status = base::StatusOf(id.error());
    // A 422 gives up this picture alone. Others in the range, such as 403 or 413, set refused_ and
    // so end pictures for the whole task. 429, 503 and errors with status 0 fall through to
    // another attempt.
    if (status >= 1 && status <= 499 && status != 429) {
      if (status == 422) {
        base::Logf("task {}: a picture was refused: {}", id_, id.error().Text());
      } else {
        base::MutexLock l(mu_);
        refused_ = true;
      }
      return base::Attempt::GiveUp;
    }
    return base::Attempt::Again;
  });
}

void pictures::close() {
  queue_.Close();
  // A thread cannot join itself, hence the id check; a later call finds nothing left to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    done_.Wait();
    thread_.join();
  }
}

}  // namespace ovrin::runner
