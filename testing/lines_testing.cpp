/*
 * Reads whatever has arrived into a buffer and cuts lines off its front.
 */
#include "testing/lines_testing.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/poll.h"

namespace ovrin::test {

std::optional<std::string> LineReader::Next(base::Duration limit) {
  // Fixed once, so output trickling in without a line feed does not extend the wait.
  const auto deadline = base::Clock::now() + limit;
  for (;;) {
    // The buffer is searched before polling: "a\nb\n" read in one go serves two calls.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (!base::Poll(fd_, POLLIN, base::Context::Background(), deadline)) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
}

}  // namespace ovrin::test
