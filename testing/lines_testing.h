// Lines from a child's output (or any descriptor), each wait within a time
// limit, so that a child that says nothing fails its test instead of
// hanging it.
//
//   test::LineReader out(child->StdoutFd());
//   ASSERT_EQ(out.Next(), "ready");
//   EXPECT_EQ(out.Next(5s), "cancelled");
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"

namespace ovrin::test {

class LineReader {
 public:
  // fd stays the caller's; it is only read.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; nothing when none comes within
  // limit or the output ends first (a last line without its line feed is
  // then left for TakeRest).
  std::optional<std::string> Next(base::Duration limit = std::chrono::seconds(10));
  // What has been read past the last line given, taken out of the reader.
  std::string TakeRest() { return std::exchange(buf_, ""); }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace ovrin::test
