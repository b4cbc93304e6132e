#include "internal/program/lines.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/proc.h"

namespace ovrin::program {

namespace {
constexpr size_t kChunk = 64 * 1024;
// What may still be read once stopped: more than a pipe holds by default.
constexpr size_t kLateLimit = 1024 * 1024;
}  // namespace

ssize_t lineReader::read(char* buf, size_t n) {
  if (!stop_.IsClosed()) {
    ssize_t r = base::proc::ReadFd(fd_, buf, n, stop_);
    if (r >= 0 || !stop_.IsClosed()) return r;
  }
  if (late_ >= kLateLimit) return -1;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;  // nothing waiting: the end
  ssize_t r;
  do {
    r = ::read(fd_, buf, std::min(n, kLateLimit - late_));
  } while (r < 0 && errno == EINTR);
  if (r > 0) late_ += size_t(r);
  return r;
}

bool lineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    // Move the unfinished line to the front; a long line is moved at most
    // once, since start_ stays 0 while it grows.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < kChunk) buf_.resize(std::max(buf_.size() * 2, end_ + kChunk));
  ssize_t n = read(buf_.data() + end_, buf_.size() - end_);
  if (n <= 0) {
    eof_ = true;
    if (n < 0) start_ = end_ = scanned_ = 0;  // stopped or failed: nothing more is handed out
    return false;
  }
  end_ += size_t(n);
  return true;
}

std::optional<std::string_view> lineReader::Next() {
  for (;;) {
    if (scanned_ < end_) {
      const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_);
      if (nl) {
        size_t stop = size_t(static_cast<const char*>(nl) - buf_.data()) + 1;
        std::string_view line(buf_.data() + start_, stop - start_);
        start_ = scanned_ = stop;
        return line;
      }
      scanned_ = end_;
    }
    if (!fill()) {
      if (start_ < end_) {
        std::string_view line(buf_.data() + start_, end_ - start_);
        start_ = scanned_ = end_;
        return line;
      }
      return std::nullopt;
    }
  }
}

void lineReader::Discard() {
  start_ = end_ = scanned_ = 0;
  char sink[kChunk];
  while (!eof_) {
    ssize_t n = read(sink, sizeof sink);
    if (n <= 0) eof_ = true;
  }
}

}  // namespace ovrin::program
