// The workspace tests' fixture: a folder of its own per test with a
// configuration home, a user home and a global git configuration, so that the
// machine's git settings and identity never leak in; and small helpers for
// repositories.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/workspace/workspace.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::workspace::testing {

namespace fs = base::fs;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

inline const base::Context bg = base::Context::Background();

// Each test gets its own folder with a configuration home, a user home and a
// global git configuration of its own, so the machine's git settings and
// identity never leak in.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp + "/config";
    ASSERT_TRUE(fs::MakeDirs(home));
    ASSERT_TRUE(fs::MakeDirs(tmp + "/home"));
    gitconfig = tmp + "/gitconfig";
    write(gitconfig, "");
    ::setenv("HOME", (tmp + "/home").c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", gitconfig.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                          "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"}) {
      ::unsetenv(v);
    }
  }

  static void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(fs::MakeDirs(fs::DirName(path), 0755));
    ASSERT_TRUE(fs::WriteFile(path, text, 0644));
  }
  static std::string read(const std::string& path) {
    auto r = fs::ReadFile(path);
    return r ? *r : "<missing>";
  }
  static std::string run(const std::string& dir, const std::vector<std::string>& args) {
    auto out = git(bg, dir, args);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : "";
  }
  // A repository at path with the given files committed by a test identity.
  static void makeRepo(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    ASSERT_TRUE(fs::MakeDirs(path, 0755));
    run(path, {"init", "--quiet", "--initial-branch=main"});
    for (auto& [name, text] : files) write(path + "/" + name, text);
    if (!files.empty()) commitAll(path, "first");
  }
  static void commitAll(const std::string& dir, const std::string& message) {
    run(dir, {"add", "--all"});
    run(dir, {"-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "--quiet", "-m", message});
  }
  static void age(const std::string& path, std::chrono::hours ago) {
    auto t = std::chrono::system_clock::now() - ago;
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    timespec ts[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  static std::chrono::system_clock::time_point mtime(const std::string& path) {
    auto t = fs::ModTime(path);
    EXPECT_TRUE(t);
    return t ? *t : std::chrono::system_clock::time_point{};
  }

  test::TempDir dir_{"ovrin-ws-test-"};
  const std::string tmp = dir_.path;
  std::string home, gitconfig;
};

}  // namespace ovrin::workspace::testing
