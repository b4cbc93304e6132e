// Logging: one line per event on standard error, prefixed with the local date
// and time, written whole under a lock. There are no levels.
//
//   Logf("task {} started", id);
//   Logf("Ovrin refused it: {}", Outside(message));   // a text from outside
//
// A line never spans more than one line of the log, and never carries what a
// terminal would act on: its control characters are escaped, whoever built
// it. A text from outside (the service, an agent, a printer, the terminal
// host, the relay) goes through Outside before it is put into a line, an
// error text or the panel, which also keeps it short.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ovrin::base {

// How much of a text from outside is kept, in bytes.
inline constexpr size_t kOutsideLimit = 1000;

// A text from outside made fit for a log line, an error text or the panel:
// control characters (C0, DEL and C1) escaped as \n, \r, \t or \x.. /
// \u...., invalid UTF-8 bytes as \x.., and the result cut after limit bytes
// on a character boundary, followed by "..." when it was cut. Any thread.
std::string Outside(std::string_view text, size_t limit = kOutsideLimit);

// Writes one line (a final line feed is added): secrets masked, control
// characters escaped as Outside does (an inner line feed shows as \n), and a
// line longer than 64 KiB cut. Any thread.
void Log(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture log lines: while set, lines go to sink (without the prefix)
// instead of standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink SetLogSink(LogSink sink);

// Where each whole line (its prefix and final line feed included) goes as
// well as standard error, called under the log's lock: the log file
// (log_file.h). Returns the previous one.
using LogTee = std::function<void(std::string_view)>;
LogTee SetLogTee(LogTee tee);

}  // namespace ovrin::base
