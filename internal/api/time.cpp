// RFC 3339 points in time, as the service writes "expires_at".
#include <fmt/format.h>

#include "internal/api/api.h"

namespace ovrin::api {

namespace {

using std::chrono::system_clock;

// Reads exactly n digits at s[pos...]; advances pos.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  pos++;
  return true;
}

}  // namespace

std::string FormatTime(system_clock::time_point t) {
  using namespace std::chrono;
  // Split into whole seconds and nanoseconds by hand: converting the clock's
  // first days or seconds back to nanoseconds would overflow.
  int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t whole = count / 1000000000, frac = count % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    whole -= 1;
  }
  seconds secs{whole};
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{sys_days{days}};
  auto rest = secs - days;  // 0 <= rest < 1 day
  auto h = duration_cast<hours>(rest);
  auto m = duration_cast<minutes>(rest - h);
  auto sec = duration_cast<seconds>(rest - h - m);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), h.count(), m.count(), sec.count());
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

std::optional<system_clock::time_point> ParseTime(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, '-')) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d) return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  pos++;
  auto hh = digits(s, pos, 2);
  if (!hh || !expect(s, pos, ':')) return std::nullopt;
  auto mm = digits(s, pos, 2);
  if (!mm || !expect(s, pos, ':')) return std::nullopt;
  auto ss = digits(s, pos, 2);
  if (!ss) return std::nullopt;
  if (*hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;

  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits beyond nanoseconds add nothing
      scale /= 10;
      pos++;
    }
    if (pos == start) return std::nullopt;
  }

  int offset = 0;  // seconds east of UTC
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    pos++;
    auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    auto om = digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  year_month_day ymd{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  if (!ymd.ok()) return std::nullopt;
  // Whole seconds hold any four-digit year; the clock's nanoseconds reach only
  // from 1677 to 2262, so a time beyond them is held at the nearer end (an
  // expiry in the year 9999 means "never").
  using D = system_clock::duration;
  constexpr auto first = duration_cast<seconds>(D::min()), last = duration_cast<seconds>(D::max());
  auto since = (sys_days{ymd} + hours{*hh} + minutes{*mm} + seconds{*ss} - seconds{offset}).time_since_epoch();
  if (since < first) return system_clock::time_point::min();
  if (since > last) return system_clock::time_point::max();
  D whole = duration_cast<D>(since);
  D frac = duration_cast<D>(nanoseconds{nanos});
  if (whole > D::zero() && frac > D::max() - whole) return system_clock::time_point::max();
  return system_clock::time_point(whole + frac);
}

}  // namespace ovrin::api
