// The platform layer's opener: what it hands on, and what it never does.
#include "menubar/platform.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::menubar {
namespace {

// Every target reaches the opener as its one argument, or not at all: never
// as an option, never a handler of another scheme.
TEST(Opener, HandsOnOnlyWebPagesAndPaths) {
  test::TempDir tmp("opener-test-");
  std::string got = tmp / "got", opener = tmp / "opener";
  ASSERT_TRUE(base::fs::WriteFile(
      opener, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + got + "'; done\n", 0700));
  ::setenv("OVRIN_OPENER", opener.c_str(), 1);
  struct Case {
    std::string target;
    bool opened;
  };
  const Case cases[] = {
      {"https://ovrin.app/app/tasks", true},
      {"HTTP://127.0.0.1:8377/pair?code=X", true},
      {tmp.path, true},
      {"--version", false},
      {"-h", false},
      {"file:///etc/passwd", false},
      {"x-probe-handler://run?cmd=id", false},
      {"relative/folder", false},
      {"", false},
  };
  std::string want;
  for (auto& c : cases) {
    auto r = openWith(base::Context::Background(), c.target);
    EXPECT_EQ(bool(r), c.opened) << c.target;
    if (!r) {
      EXPECT_EQ(r.error().Text(), "only web pages and folders are opened");
    }
    if (c.opened) want += c.target + "\n";
  }
  EXPECT_EQ(base::fs::ReadFile(got).value_or(""), want);
  ::unsetenv("OVRIN_OPENER");
}

}  // namespace
}  // namespace ovrin::menubar
