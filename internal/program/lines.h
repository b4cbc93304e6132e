// Reading an agent's output line by line from a descriptor. Lines have no
// length limit: the buffer grows to hold the longest one (about twice its
// size at most) and every byte is copied once on its way in.
//
//   lineReader lines(p->StdoutFd(), stop);
//   while (auto line = lines.Next()) handle(*line);   // each with its "\n"
//
// Closing stop ends the stream without waiting any more: what is already
// waiting in the pipe (up to a pipe's worth or so) is still read, so a slow
// handler loses nothing the agent wrote before it went, while a writer that
// never stops cannot keep the reader going.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/sync.h"

namespace ovrin::program {

class lineReader {
 public:
  // Reads fd until its end, a read error, or stop closing (see above).
  lineReader(int fd, base::Signal stop) : fd_(fd), stop_(std::move(stop)) {}

  // The next line with its "\n" (the last one without, when the stream does
  // not end with one); valid until the next call. Nothing at the end.
  std::optional<std::string_view> Next();
  // Reads and throws away the rest of the stream.
  void Discard();
  // Bytes of buffer held (for tests of the memory bound).
  size_t Capacity() const { return buf_.size(); }

 private:
  bool fill();
  ssize_t read(char* buf, size_t n);
  int fd_;
  base::Signal stop_;
  std::string buf_;
  size_t start_ = 0;    // first byte not yet handed out
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  size_t late_ = 0;  // bytes read after stop closed
};

}  // namespace ovrin::program
