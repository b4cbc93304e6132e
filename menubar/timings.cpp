/*
 * Turns a list of NAME=VALUE entries into changes to a set of intervals. The list is flattened to
 * single spaces as separators, each value is read strictly, and each name selects the field to
 * replace. The first bad entry fails the whole list, so the environment's reader falls back to the
 * defaults and not to a half-applied mix.
 */
#include "menubar/timings.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace ovrin::menubar {

namespace {

// "250ms", "2s": nothing for anything else, zero and negatives included.
std::optional<base::Duration> duration(std::string_view v) {
  int64_t scale = 0;
  // Tested before "s", since "250ms" ends with that too.
  if (v.ends_with("ms")) {
    scale = 1;
    v.remove_suffix(2);
  } else if (v.ends_with("s")) {
    scale = 1000;
    v.remove_suffix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The scale is tested first, which keeps the division from dividing by zero. The upper limit is
  // one day in either unit: 86400s passes, 86401s does not.
  if (!scale || v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 86'400'000 / scale) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(n * scale);
}

}  // namespace

base::Result<AppTimings> ParseTimings(std::string_view list, AppTimings t) {
  // Taken before the loop, so a repeated backoff entry is capped by the given limit and not by the
  // previous entry's result.
  const base::Duration productBackoffMax = t.runner.backoffMax;
  std::string flat(list);
  for (char& c : flat) {
    if (c == ',' || c == '\t' || c == '\n') c = ' ';
  }
  for (auto& item : base::Split(flat, ' ')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string name = item.substr(0, eq);
    auto d = eq == std::string::npos ? std::nullopt : duration(std::string_view(item).substr(eq + 1));
    if (!d)
      return base::Fail(fmt::format("OVRIN_TIMINGS: {} is not NAME=VALUE with a VALUE such as 250ms or 2s", item));
    if (name == "supervise") {
      t.supervise = *d;
    } else if (name == "watch") {
      t.watch = *d;
    } else if (name == "pairing") {
      t.pairingUnit = *d;
    } else if (name == "cycle") {
      t.runner.cycle = *d;
    } else if (name == "backoff") {
      t.runner.backoffUnit = *d;
      // 20ms gives 240ms; 30s would give 360s, so a smaller given limit stays.
      t.runner.backoffMax = std::min<base::Duration>(*d * 12, productBackoffMax);
    } else if (name == "report") {
      t.runner.reporter.interval = *d;
    } else if (name == "approvals") {
      t.runner.approvalPoll = *d;
    } else if (name == "devices") {
      t.runner.devicesInterval = *d;
    } else {
      return base::Fail(fmt::format("OVRIN_TIMINGS: {} is not an interval of the application", name));
    }
  }
  return t;
}

AppTimings TimingsFromEnvironment() {
  std::string list = base::proc::Getenv("OVRIN_TIMINGS");
  if (list.empty()) return {};
  auto t = ParseTimings(list);
  if (!t) {
    base::Log(t.error().Text() + "; using the usual intervals");
    return {};
  }
  return *t;
}

}  // namespace ovrin::menubar
