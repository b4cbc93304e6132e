#include "internal/base/log_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::base {
namespace {

class LogFileTest : public ::testing::Test {
 protected:
  test::TempDir tmp{"log-file-test-"};
  const std::string dir = tmp.path;
  std::string read(const std::string& name) { return fs::ReadFile(dir + "/" + name).value_or("<missing>"); }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST_F(LogFileTest, SetsFullFilesAsideAndKeepsAFew) {
  // A file left by an earlier run, readable by others: appended to, and made private.
  ASSERT_TRUE(fs::WriteFile(dir + "/run.log", "old\n", 0644));
  auto f = LogFile::Open(dir + "/run.log", {.maxBytes = 10, .keep = 2});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(mode(dir + "/run.log"), 0600u);
  for (const char* line : {"line 1\n", "line 2\n", "line 3\n", "line 4\n"}) (*f)->Write(line);
  // Each line would have taken the file past 10 bytes: each begins a fresh
  // one, and only two are kept aside.
  EXPECT_EQ(read("run.log"), "line 4\n");
  EXPECT_EQ(read("run.log.1"), "line 3\n");
  EXPECT_EQ(read("run.log.2"), "line 2\n");
  EXPECT_EQ(read("run.log.3"), "<missing>");
  for (auto name : {"run.log", "run.log.1", "run.log.2"}) EXPECT_EQ(mode(dir + "/" + name), 0600u) << name;
  // A line longer than the limit goes whole into a file of its own.
  (*f)->Write(std::string(25, 'x') + "\n");
  EXPECT_EQ(read("run.log").size(), 26u);
}

TEST_F(LogFileTest, InstalledItGetsEveryLogLineWithItsPrefix) {
  {
    auto f = LogFile::Open(dir + "/run.log");
    ASSERT_TRUE(f);
    (*f)->Install();
    Log("into the file");
  }
  Log("after it was closed");
  std::string text = read("run.log");
  EXPECT_NE(text.find(" into the file\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("after it"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, 2), "20") << text;  // the date first
  EXPECT_FALSE(LogFile::Open(dir + "/missing/run.log"));
}

}  // namespace
}  // namespace ovrin::base
