#include "internal/base/log.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/mutex.h"

namespace ovrin::base {
namespace {

// The lines logged while it lives.
struct Lines {
  Mutex mu;
  std::vector<std::string> got OVRIN_GUARDED_BY(mu);
  LogSink old;
  Lines() {
    old = SetLogSink([this](std::string_view l) {
      MutexLock g(mu);
      got.emplace_back(l);
    });
  }
  ~Lines() { SetLogSink(old); }
  std::vector<std::string> all() {
    MutexLock g(mu);
    return got;
  }
};

TEST(Log, OutsideTextsHaveTheirControlsEscapedAndAreClipped) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"plain text, é and ✓", kOutsideLimit, "plain text, é and ✓"},
      // A line break cannot forge a line of its own, and a terminal is sent
      // no escape: C0, DEL and C1 controls, and bytes that are not UTF-8.
      {"denied\n2026/01/01 10:00:00 paired with https://ovrin.app as you@example.org", kOutsideLimit,
       "denied\\n2026/01/01 10:00:00 paired with https://ovrin.app as you@example.org"},
      {"\x1b[2J\x1b]0;title\x07 \r\t\x7f \xc2\x9b"
       "31m \xff\xfe",
       kOutsideLimit, "\\x1b[2J\\x1b]0;title\\x07 \\r\\t\\x7f \\u009b31m \\xff\\xfe"},
      {std::string("a\0b", 3), kOutsideLimit, "a\\x00b"},
      // A backslash stays as it is, so escaping twice changes nothing.
      {"C:\\x and \\n", kOutsideLimit, "C:\\x and \\n"},
      // Clipped on a character boundary, never inside an escape.
      {std::string(4 << 20, 'm'), kOutsideLimit, std::string(kOutsideLimit, 'm') + "..."},
      {"ab\xc3\xa9", 3, "ab..."},
      {"ab\ncd", 3, "ab..."},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outside(c.in, c.limit), c.want) << c.in.substr(0, 60);
  EXPECT_EQ(Outside(Outside("x\ny")), "x\\ny");
}

TEST(Log, EveryLineIsOneLineWhoeverBuiltIt) {
  Lines lines;
  Logf("Ovrin refused it: {}", "no\npaired with x");
  Log("\x1b[31mred");
  Log(std::string(200 << 10, 'z'));
  auto got = lines.all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "Ovrin refused it: no\\npaired with x");
  EXPECT_EQ(got[1], "\\x1b[31mred");
  EXPECT_EQ(got[2], std::string(64 << 10, 'z') + "...");
}

}  // namespace
}  // namespace ovrin::base
