// The allowed folders' git state: asked of git once, and again only when the
// folder or its repository's git folder looks changed.

#include "internal/runner/folders.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::runner {
namespace {

namespace fs = base::fs;
using namespace std::chrono_literals;

class FolderStates : public ::testing::Test {
 protected:
  void SetUp() override {
    // git as the runner finds it, counting its runs.
    ASSERT_TRUE(fs::MakeDirs(tmp + "/bin"));
    // Looked up before PATH changes; afterwards it would find the wrapper, which would then exec
    // itself without end.
    auto real = base::proc::LookPath("git");
    ASSERT_TRUE(real);
    // The wrapper adds one line per run, then execs the real git, so arguments, output and exit
    // status pass through unchanged.
    ASSERT_TRUE(fs::WriteFile(tmp + "/bin/git",
                              "#!/bin/sh\necho run >> '" + tmp + "/runs'\nexec '" + *real + "' \"$@\"\n", 0755));
    oldPath = base::proc::Getenv("PATH");
    ::setenv("PATH", (tmp + "/bin:" + oldPath).c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }
  // The text ends in a newline, so the empty piece after it is subtracted: "run\nrun\n" splits
  // into three and counts as 2. No file yet means no runs.
  size_t runs() {
    auto text = fs::ReadFile(tmp + "/runs");
    return text ? base::Split(*text, '\n').size() - 1 : 0;
  }
  // Git started here goes through the wrapper too and is counted.
  void sh(const std::string& dir, const std::string& cmd) {
    ASSERT_EQ(std::system(("cd '" + dir + "' && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }

  test::TempDir dir_{"ovrin-folders-"};
  // Initialised from dir_, so it must stay declared after it.
  const std::string tmp = dir_.path;
  std::string oldPath;
};

TEST_F(FolderStates, AsksGitOnlyWhenAFolderLooksChanged) {
  std::string repo = tmp + "/app", plain = tmp + "/notes";
  ASSERT_TRUE(fs::MakeDirs(repo) && fs::MakeDirs(plain));
  sh(repo, "git init -q && git remote add origin https://github.com/acme/app.git");
  std::vector<config::Folder> allowed = {{"app", repo}, {"notes", plain}};
  const base::Context bg = base::Context::Background();

  folderStates seen(300s);
  auto first = seen.describe(bg, allowed);
  EXPECT_EQ(first, (std::vector<api::Folder>{{"app", true, "acme/app"}, {"notes", false, ""}}));
  size_t asked = runs();
  EXPECT_GT(asked, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen.describe(bg, allowed), first);
  EXPECT_EQ(runs(), asked);  // nothing changed: no git at all

  // Git replaces the config file inside .git, which changes that folder's time but not the work
  // tree's: only the look at the repository shows it. The init below instead adds an entry to the
  // plain folder itself.
  sh(repo, "git remote set-url origin https://github.com/acme/renamed.git");
  sh(plain, "git init -q");
  // Read again because the two commands above added runs of their own.
  asked = runs();
  EXPECT_EQ(seen.describe(bg, allowed), (std::vector<api::Folder>{{"app", true, "acme/renamed"}, {"notes", true, ""}}));
  EXPECT_GT(runs(), asked);

  ASSERT_TRUE(fs::RemoveAll(plain + "/.git"));
  EXPECT_EQ(seen.describe(bg, allowed)[1], (api::Folder{"notes", false, ""}));
  // The stored look has there set and the new one does not, so the entry is not reused for the
  // missing folder.
  ASSERT_TRUE(fs::RemoveAll(plain));
  EXPECT_EQ(seen.describe(bg, allowed)[1], (api::Folder{"notes", false, ""}));

  // A description this old asks again even when nothing looks changed.
  folderStates always(0s);
  (void)always.describe(bg, allowed);
  // Counted after the first call has filled the entry. With a maximum age of 0, an elapsed time of
  // 0 or more is never below it, so the second call must run git.
  asked = runs();
  (void)always.describe(bg, allowed);
  EXPECT_GT(runs(), asked);
}

}  // namespace
}  // namespace ovrin::runner
