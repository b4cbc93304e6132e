/*
 * Scrubs each line, then hands it to the installed sink or writes it with a time stamp to standard
 * error. One mutex guards both the sink and the output, so lines from several threads do not mix.
 */
#include "internal/base/log.h"

#include "internal/base/errtext.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <utility>

namespace ovrin::base {

namespace {
std::mutex& logMu() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

LogSink SetLogSink(LogSink s) {
  std::lock_guard l(logMu());
  return std::exchange(sink(), std::move(s));
}

void Log(std::string_view text) {
  // No secret reaches the log, whoever built the line.
  const std::string line = errtext::Scrub(text);
  std::lock_guard l(logMu());
  if (sink()) {
    // The sink runs with the lock held, so it must not call Log or SetLogSink.
    sink()(line);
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
  const char* p = out.data();
  size_t left = out.size();
  // A write may take part of the line.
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
