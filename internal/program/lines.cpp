#include "internal/program/lines.h"

#include <cstring>

#include "internal/base/proc.h"

namespace ovrin::program {

namespace {
constexpr size_t kChunk = 64 * 1024;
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
  ssize_t n = base::proc::ReadFd(fd_, buf_.data() + end_, buf_.size() - end_, stop_);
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
    ssize_t n = base::proc::ReadFd(fd_, sink, sizeof sink, stop_);
    if (n <= 0) eof_ = true;
  }
}

}  // namespace ovrin::program
