/*
 * Checks the version text from its start value through concurrent use to an empty value, and the
 * form of the platform name.
 */
#include "internal/base/version.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/platform.h"

namespace ovrin::base {
namespace {

TEST(Version, DevUntilSetAndEmptyStaysEmpty) {
  EXPECT_EQ(RunnerVersion(), "dev");
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([i] {
        for (int k = 0; k < 200; ++k) {
          SetRunnerVersion("1." + std::to_string(i));
          // Another thread may have written in between, so only the prefix they all share is
          // certain.
          EXPECT_EQ(RunnerVersion().substr(0, 2), "1.");
        }
      });
    }
  }
  SetRunnerVersion("");
  EXPECT_EQ(RunnerVersion(), "");
  // Restores the start value, because the text outlives this test.
  SetRunnerVersion("dev");
}

TEST(Platform, BuildTargetAsOsSlashArch) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(Platform(), "linux/amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(Platform(), "linux/arm64");
#else
  EXPECT_EQ(Platform().find('/'), Platform().rfind('/'));
#endif
}

}  // namespace
}  // namespace ovrin::base
