// Logging: one line per event on standard error, prefixed with the local date
// and time, written whole under a lock. There are no levels.
//
//   Logf("task {} started", id);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ovrin::base {

// Writes one line (a final line feed is added; inner line feeds are kept).
void Log(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture log lines: while set, lines go to sink (without the prefix)
// instead of standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink SetLogSink(LogSink sink);

}  // namespace ovrin::base
