#include "internal/runner/reporter.h"

#include <algorithm>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace ovrin::runner {

reporter::reporter(api::Client client, int64_t id, base::CancelCauseFunc stop, ReporterTimings t)
    : client_(std::move(client)), id_(id), stop_(std::move(stop)), t_(t) {
  // The send's own context carries the limit; the client's must not be shorter.
  client_.timeout = std::max(client_.timeout, t_.sendLimit);
  if (t_.batch == 0) t_.batch = 1;
}

reporter::~reporter() {
  if (thread_.joinable()) close();
}

void reporter::add(const std::string& kind, const std::string& body) {
  std::string text = base::Clip(base::TrimSpace(body), t_.bodyLimit);
  if (text.empty()) return;
  base::MutexLock l(mu_);
  pending_.push_back(api::Event{next_++, kind, std::move(text), ""});
}

void reporter::addPicture(const std::string& caption, const std::string& id) {
  base::MutexLock l(mu_);
  pending_.push_back(api::Event{next_++, "image", caption.empty() ? "Picture" : caption, id});
}

void reporter::session(const std::string& id) {
  base::MutexLock l(mu_);
  sessionID_ = id;
}

void reporter::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this] { loop(); });
}

void reporter::loop() {
  if (claimed_.exchange(true)) return;
  while (base::WaitFirst({base::On(quit_)}, t_.interval) != 0) flush();
  finalSends();
}

void reporter::finalSends() {
  while (flush()) {
  }
  done_.Close();
}

bool reporter::flush() {
  base::MutexLock sending(flushMu_);
  std::vector<api::Event> batch;
  std::string session;
  {
    base::MutexLock l(mu_);
    size_t n = std::min(pending_.size(), t_.batch);
    batch.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    session = sessionID_;
  }

  // The task's own context may be cancelled already; the send must still go.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), t_.sendLimit);
  auto answer = client_.Progress(ctx, id_, session, batch);
  cancel();

  if (answer && *answer) stop_(StopCause());
  if (!answer) {
    int status = base::StatusOf(answer.error());
    if (status == 401 || status == 404) stop_(StopCause());
    if (status != 422) return false;  // kept: the same events, numbers and all, go next time
    base::Logf("task {}: some progress was refused: {}", id_, answer.error().Text());
  }

  base::MutexLock l(mu_);
  // Only this function removes events, and only one runs at a time, so the
  // front of pending is still the batch.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
  return !pending_.empty();
}

void reporter::close() {
  quit_.Close();
  if (!claimed_.exchange(true)) {
    // No loop ran (or it will return at once now): do its last sends here.
    finalSends();
  } else {
    done_.Wait();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace ovrin::runner
