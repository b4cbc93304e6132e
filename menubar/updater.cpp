/*
 * Compares version numbers, reads the update feed and runs the checks on a thread of their own.
 * That thread sleeps until the context ends, the user asks or the interval passes, then reads the
 * feed and passes the outcome to the hooks. Hooks for a finished check are therefore called on the
 * checking thread, while a missing feed is reported on the caller's.
 */
#include "menubar/updater.h"

#include <nlohmann/json.hpp>

#include "internal/base/http.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "menubar/panel.h"

namespace ovrin::menubar {

const base::Error& NoFeed() {
  static const base::Error e("this build has no update feed");
  return e;
}

namespace {
std::vector<long> parts(std::string_view v) {
  std::vector<long> out;
  for (auto& p : base::Split(v, '.')) {
    long n = 0;
    for (char c : p) {
      // The size test stops a long run of digits before it can overflow: n stays below about a
      // billion, which fits a 32-bit long.
      if (c < '0' || c > '9' || n > 100000000) break;
      n = n * 10 + (c - '0');
    }
    out.push_back(n);
  }
  return out;
}
}  // namespace

bool newerVersion(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  if (b.empty()) return true;
  auto x = parts(a), y = parts(b);
  // Both lists get the longer length, filled with zeros, so "1.4" equals "1.4.0". The comparison
  // is by number: "1.10" is newer than "1.9".
  x.resize(std::max(x.size(), y.size()));
  y.resize(x.size());
  return x > y;
}

base::Result<std::optional<Release>> readFeed(const base::Context& ctx, const std::string& feed,
                                              const std::string& current) {
  base::http::Request req{.url = feed, .timeout = std::chrono::seconds(30), .maxBody = 64 * 1024};
  req.headers = {{"Accept", "application/json"}};
  auto resp = base::http::Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail("the update feed answered " + resp->StatusLine());
  // Without exceptions, bad JSON gives a value that is not an object; text() then returns empty
  // strings and the check below refuses the feed.
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  auto text = [&](const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  Release r{.version = text("version"), .url = text("url")};
  // The page is opened with the platform's opener, which would also run a
  // file or a custom scheme: only web pages are taken.
  if (r.version.empty() || !webAddress(r.url) || resp->cut) {
    return base::Fail("the update feed is not readable");
  }
  if (!newerVersion(r.version, current)) return std::optional<Release>();
  return std::optional<Release>(std::move(r));
}

updater::updater(std::string feed, std::string current, Hooks hooks, base::Duration every)
    : feed_(std::move(feed)), current_(std::move(current)), hooks_(std::move(hooks)), every_(every) {}

updater::~updater() {
  // The loop watches only its context, not the jthread's stop request, so it must be cancelled
  // here. thread_ is the last member and so is joined first, while the hooks and now_ still exist.
  if (cancel_) cancel_();
}

void updater::Start(const base::Context& ctx) {
  if (feed_.empty()) return;
  auto [child, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::jthread([this, child = child] { loop(child); });
}

void updater::CheckNow() {
  if (feed_.empty()) {
    if (hooks_.failed) hooks_.failed(NoFeed());
    return;
  }
  now_.Raise();
}

void updater::loop(base::Context ctx) {
  // The first check comes a day after start, as later ones do; the user can
  // ask at any time.
  for (;;) {
    int woke = base::WaitFirst({base::On(ctx), base::On(now_)}, every_);
    if (woke == 0) return;
    bool asked = woke == 1;
    auto r = readFeed(ctx, feed_, current_);
    // A read cut short by the end of the context is not reported as a failure.
    if (ctx.IsDone()) return;
    if (!r) {
      if (asked && hooks_.failed) hooks_.failed(r.error());
      // A scheduled check stays silent about the version it last announced; a check the user asked
      // for names it again.
      if (!asked) base::Log("the update check failed: " + r.error().Text());
    } else if (*r && (asked || (*r)->version != announced_)) {
      announced_ = (*r)->version;
      if (hooks_.found) hooks_.found(**r);
    } else if (asked && !*r && hooks_.upToDate) {
      hooks_.upToDate();
    }
  }
}

}  // namespace ovrin::menubar
