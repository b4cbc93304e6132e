#include "internal/bambu/watcher.h"

#include "internal/base/cleanup.h"
#include "internal/base/errtext.h"
#include "internal/base/mutex.h"

namespace ovrin::bambu {

using base::Fail;
using nlohmann::json;

namespace {

// Reports are a few levels deep; a deeper one is refused before it is parsed,
// since copying and merging a JSON value recurses through its depth.
constexpr int kMaxDepth = 64;

bool shallow(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      if (c == '\\')
        i++;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  return true;
}

}  // namespace

Watcher::Watcher(bambu::Printer printer, WatcherOptions opts) : printer_(std::move(printer)), opts_(std::move(opts)) {
  base::errtext::KeepSecret(printer_.AccessCode);
}

Watcher::~Watcher() = default;

void Watcher::Run(const base::Context& ctx) {
  for (int ended = 1; !ctx.IsDone(); ended++) {
    Error reason = session(ctx);
    {
      base::MutexLock l(mu_);
      status_.Connected = false;
      client_.reset();
    }
    notify();
    if (ctx.IsDone()) return;
    {
      base::MutexLock l(mu_);
      problem_ = reason.Text();
    }
    // The count of ended connections is never reset: a printer that keeps
    // dropping its link is not hammered, however long each link lasted.
    Duration pause = opts_.pause * (int64_t(1) << std::min(ended, 4));
    ctx.Sleep(std::min(pause, opts_.maxPause));
  }
}

Error Watcher::session(const base::Context& ctx) {
  std::shared_ptr<mqtt::Client> client;
  {
    auto [cctx, cancel] = base::WithTimeout(ctx, opts_.connectLimit);
    auto c = connect(cctx, printer_, opts_.net);
    cancel();
    if (!c) return c.error();
    client = *c;
  }
  auto stop = ctx.OnDone([client] { client->Close(); });
  base::Cleanup closer([client] { client->Close(); });

  if (auto s = client->Subscribe(reportTopic(printer_.Serial)); !s) return s.error();
  {
    base::MutexLock l(mu_);
    client_ = client;
    connectedAt_ = Clock::now();
    problem_.clear();
  }
  if (auto p = pushAll(); !p) return p.error();

  // Every message in turn until the client ends; a full report is asked for
  // again when none came for a while.
  auto messages = client->Messages();
  auto heard = Clock::now();  // the last status report, or the last request for one
  while (!messages.Drained()) {
    auto left = heard + opts_.askAfter - Clock::now();
    if (left <= Duration::zero()) {
      (void)pushAll();
      heard = Clock::now();
      continue;
    }
    if (auto m = messages.Pop(left); m && take(m->Payload)) heard = Clock::now();
  }
  return client->Err();
}

bool Watcher::take(std::string_view payload) {
  if (!shallow(payload)) return false;
  json doc = json::parse(payload, nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find("print");
  if (it == doc.end() || !it->is_object()) return false;
  json& print = *it;
  auto cmd = print.find("command");
  bool report = cmd != print.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == "push_status";
  {
    base::MutexLock l(mu_);
    if (report) {
      keep(std::move(print), payload.size());
      derive();
    } else {
      for (auto& [id, q] : replies_) q.TryPush(print);
    }
  }
  notify();
  return report;
}

void Watcher::keep(json&& print, size_t size) {
  // A printer repeats the same members, so its picture stays the size of a
  // full report. One that keeps sending new ones (or new list elements) would
  // make it grow without end: past the limit the picture starts again from
  // this report, which then brings what the status needs.
  if (report_.dump(-1, ' ', false, json::error_handler_t::replace).size() + size > opts_.reportLimit)
    report_ = std::move(print);
  else
    deepMerge(report_, std::move(print));
}

void Watcher::derive() {
  bambu::Status s = deriveStatus(report_);
  s.Connected = true;
  s.Seen = Clock::now();
  status_ = std::move(s);
}

json Watcher::report() const {
  base::MutexLock l(mu_);
  return report_;
}

void Watcher::notify() {
  base::MutexLock l(mu_);
  for (auto& [id, n] : watchers_) n.Raise();
}

bambu::Status Watcher::Status() const {
  base::MutexLock l(mu_);
  bambu::Status s = status_;
  auto now = Clock::now();
  if (!s.Connected || now - s.Seen > opts_.offlineAfter) {
    s.Connected = false;
    s.State = "offline";
    s.Job.clear();
    s.Progress.reset();
    s.RemainingMinutes.reset();
    s.Layer.reset();
    s.TotalLayers.reset();
    s.Error = problem_;
    // Connected, yet silent: say so rather than show a blank.
    if (client_ && problem_.empty() && now - std::max(connectedAt_, status_.Seen) > opts_.offlineAfter)
      s.Error = kNoReports;
  }
  return s;
}

std::pair<base::Notice, std::function<void()>> Watcher::Subscribe() {
  base::Notice n;
  base::MutexLock l(mu_);
  uint64_t id = nextListener_++;
  watchers_.emplace(id, n);
  return {n, [this, id] {
            base::MutexLock l(mu_);
            watchers_.erase(id);
          }};
}

std::pair<base::Queue<json>, std::function<void()>> Watcher::listen() {
  base::Queue<json> q(8);
  base::MutexLock l(mu_);
  uint64_t id = nextListener_++;
  replies_.emplace(id, q);
  return {q, [this, id] {
            base::MutexLock l(mu_);
            replies_.erase(id);
          }};
}

Result<void> Watcher::request(const json& cmd) {
  std::shared_ptr<mqtt::Client> c;
  {
    base::MutexLock l(mu_);
    c = client_;
  }
  if (!c) return Fail("the printer is not connected");
  return c->Publish(requestTopic(printer_.Serial), cmd.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string Watcher::next() { return std::to_string(sequence_.fetch_add(1) + 1); }

Result<void> Watcher::pushAll() {
  return request(json{{"pushing", {{"sequence_id", next()}, {"command", "pushall"}}}});
}

}  // namespace ovrin::bambu
