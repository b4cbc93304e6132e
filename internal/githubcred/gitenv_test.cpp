#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/githubcred/githubcred.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::githubcred {
namespace {

using Env = std::vector<std::string>;

TEST(GitEnv, OneSetOfEntriesPerOwnerIgnoringCase) {
  // One owner is left of six: "acme " and "ACME" repeat "Acme" once trimmed and case-folded, and
  // the first spelling is kept. The count is 1 shared entry plus 4 for that owner.
  Env got = GitEnv({"PATH=/bin"}, "/opt/ovrin/ovrin-runner", "/t/gh.sock",
                   {"Acme", "acme ", "ACME", "-bad", "", " two-words x"});
  const std::string helper = "!'/opt/ovrin/ovrin-runner' git-credential";
  Env want = {
      "OVRIN_GITHUB_SOCK=/t/gh.sock",
      "GIT_TERMINAL_PROMPT=0",
      "GIT_CONFIG_COUNT=5",
      "GIT_CONFIG_KEY_0=credential.https://github.com.useHttpPath",
      "GIT_CONFIG_VALUE_0=true",
      "GIT_CONFIG_KEY_1=credential.https://github.com/Acme.helper",
      "GIT_CONFIG_VALUE_1=",
      "GIT_CONFIG_KEY_2=credential.https://github.com/Acme.helper",
      "GIT_CONFIG_VALUE_2=" + helper,
      "GIT_CONFIG_KEY_3=url.https://github.com/Acme/.insteadOf",
      "GIT_CONFIG_VALUE_3=git@github.com:Acme/",
      "GIT_CONFIG_KEY_4=url.https://github.com/Acme/.insteadOf",
      "GIT_CONFIG_VALUE_4=ssh://git@github.com/Acme/",
  };
  EXPECT_EQ(got, want);
}

TEST(GitEnv, NumbersAfterTheInheritedConfigCount) {
  struct Case {
    Env environ;
    int base;
  };
  const Case cases[] = {
      {{}, 0},
      {{"GIT_CONFIG_COUNT=2"}, 2},
      {{"GIT_CONFIG_COUNT=7", "GIT_CONFIG_COUNT=2"}, 2},  // the last one counts
      {{"GIT_CONFIG_COUNT=two"}, 0},
      {{"GIT_CONFIG_COUNT=2x"}, 0},
      {{"GIT_CONFIG_COUNT="}, 0},
      {{"GIT_CONFIG_COUNT=-3"}, 0},
      {{"GIT_CONFIG_COUNT=0"}, 0},
      {{"GIT_CONFIG_COUNT=99999999999999999999"}, 0},
      {{"XGIT_CONFIG_COUNT=4"}, 0},
  };
  for (const Case& c : cases) {
    Env got = GitEnv(c.environ, "/x", "/s", {"o1", "o2"});
    // Two owners make 1 + 2 * 4 = 9 entries of two lines each. A wrong size stops the test before
    // the indexing below.
    ASSERT_EQ(got.size(), 3u + 2 * 9) << testing::PrintToString(c.environ);
    EXPECT_EQ(got[2], "GIT_CONFIG_COUNT=" + std::to_string(c.base + 9));
    EXPECT_EQ(got[3], "GIT_CONFIG_KEY_" + std::to_string(c.base) + "=credential.https://github.com.useHttpPath");
    EXPECT_EQ(got.back(), "GIT_CONFIG_VALUE_" + std::to_string(c.base + 8) + "=ssh://git@github.com/o2/");
  }
}

TEST(GitEnv, QuotesTheProgramForTheShell) {
  Env got = GitEnv({}, "/Users/o'neil/Ovrin Runner/ovrin-runner", "/s", {"acme"});
  EXPECT_EQ(got[8], "GIT_CONFIG_VALUE_2=!'/Users/o'\\''neil/Ovrin Runner/ovrin-runner' git-credential");

  // The shell, as git runs it, starts exactly that program with the words.
  test::TempDir dir("gitenv-");
  const std::string folder = dir / "it's $HOME `x`";
  ASSERT_TRUE(base::fs::MakeDirs(folder));
  const std::string exe = folder + "/prog";
  ASSERT_TRUE(base::fs::WriteFile(exe, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"\n", 0700));
  std::string value = GitEnv({}, exe, "/s", {"acme"})[8];
  std::string command = value.substr(value.find("=!") + 2) + " get";
  base::proc::Spec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", command};
  spec.stdoutMode = base::proc::Out::Capture;
  auto run = base::proc::Run(base::Context::Background(), spec, std::chrono::seconds(10));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, exe + "|git-credential|get|");
}

}  // namespace
}  // namespace ovrin::githubcred
