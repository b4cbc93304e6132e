#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "internal/base/errtext.h"
#include "internal/base/mutex.h"

namespace ovrin::base {

namespace {

// A whole log line is cut here: no event needs more, and a line must not
// grow with what an outside text carried.
constexpr size_t kLineLimit = 64 * 1024;

// Lines are written whole under mu: to the sink while one is set, else to
// standard error and the tee.
struct Out {
  Mutex mu;
  LogSink sink OVRIN_GUARDED_BY(mu);
  LogTee tee OVRIN_GUARDED_BY(mu);
};
Out& logOut() {
  static Out o;
  return o;
}

// The length of the valid UTF-8 sequence at s[i], or 0 for an invalid byte.
size_t sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  unsigned char d = at(i + 1);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) {
    return 0;
  }
  return n;
}

// Appends text with its control characters escaped, stopping before the
// escaped text would pass limit bytes. Returns whether all of it went in.
bool appendEscaped(std::string& out, std::string_view text, size_t limit) {
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence(text, i);
    auto c = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
    if (n == 0 || c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n':
          esc[1] = 'n';
          piece = {esc, 2};
          break;
        case '\r':
          esc[1] = 'r';
          piece = {esc, 2};
          break;
        case '\t':
          esc[1] = 't';
          piece = {esc, 2};
          break;
        default: esc[1] = 'x', esc[2] = hex[c >> 4], esc[3] = hex[c & 15]; piece = {esc, 4};
      }
      n = 1;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 controls (U+0080 to U+009F), which some terminals take as escapes.
      auto r = static_cast<unsigned char>(text[i + 1]);
      esc[1] = 'u', esc[2] = '0', esc[3] = '0', esc[4] = hex[r >> 4], esc[5] = hex[r & 15];
      piece = {esc, 6};
    } else {
      piece = text.substr(i, n);
    }
    if (out.size() + piece.size() > limit) return false;
    out.append(piece);
    i += n;
  }
  return true;
}

}  // namespace

std::string Outside(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  if (!appendEscaped(out, text, limit)) out.append("...");
  return out;
}

LogSink SetLogSink(LogSink s) {
  Out& o = logOut();
  MutexLock l(o.mu);
  return std::exchange(o.sink, std::move(s));
}

LogTee SetLogTee(LogTee t) {
  Out& o = logOut();
  MutexLock l(o.mu);
  return std::exchange(o.tee, std::move(t));
}

void Log(std::string_view text) {
  // No secret reaches the log, whoever built the line, and the line stays one
  // line of the log.
  const std::string line = Outside(errtext::Scrub(text), kLineLimit);
  Out& o = logOut();
  MutexLock l(o.mu);
  if (o.sink) {
    o.sink(line);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out.append(line);
  out.push_back('\n');
  if (o.tee) o.tee(out);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= size_t(w);
  }
}

}  // namespace ovrin::base
