// The bridge end to end: real git, configured only through GitEnv's
// variables, runs the real ovrin-runner executable as its credential helper.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/githubcred/githubcred.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::githubcred {
namespace {

using namespace std::chrono_literals;

class GitTest : public testing::Test {
 protected:
  void SetUp() override {
#ifndef OVRIN_RUNNER_EXE
    GTEST_SKIP() << "the ovrin-runner executable is not part of this build";
#else
    if (!base::proc::LookPath("git")) GTEST_SKIP() << "git is not installed";
    ASSERT_TRUE(base::fs::MakeDirs(dir + "/home"));
    ASSERT_TRUE(base::fs::MakeDirs(dir + "/task"));
    // The program as git must find it through the shell: in a folder whose
    // name needs quoting.
    std::string folder = dir + "/it's Ovrin";
    ASSERT_TRUE(base::fs::MakeDirs(folder));
    exe = folder + "/ovrin-runner";
    ASSERT_EQ(::symlink(OVRIN_RUNNER_EXE, exe.c_str()), 0);

    auto s = Server::Start(
        base::Context::Background(), dir + "/task",
        [this](const base::Context&, const std::string& repo) -> base::Result<Token> {
          base::MutexLock l(mu);
          asked.push_back(repo);
          std::string token = "ghs_minted_" + std::to_string(asked.size());
          if (auto it = minted.find(repo); it != minted.end()) token = it->second;
          return Token{token, std::chrono::system_clock::now() + std::chrono::hours(1), repo};
        },
        nullptr);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);

    // What the agent inherits: a private home, no system configuration, and
    // two configuration entries of the user's own (a name, and a helper
    // that would hand out another credential).
    env = {"PATH=" + base::proc::Getenv("PATH"),
           "HOME=" + dir + "/home",
           "GIT_CONFIG_NOSYSTEM=1",
           "GIT_CONFIG_COUNT=2",
           "GIT_CONFIG_KEY_0=user.name",
           "GIT_CONFIG_VALUE_0=Inherited",
           "GIT_CONFIG_KEY_1=credential.helper",
           "GIT_CONFIG_VALUE_1=!f() { echo username=user; echo password=inherited; }; f"};
    // Laid over the inherited environment: an added name replaces the old.
    for (std::string& e : GitEnv(env, exe, server->SocketPath(), {"acme", "Other-Org"})) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& old) { return base::StartsWith(old, name); });
      env.push_back(std::move(e));
    }
#endif
  }
  void TearDown() override { server.reset(); }

  base::proc::Output git(std::vector<std::string> args, std::string input = "") {
    base::proc::Spec spec;
    spec.path = "git";
    spec.args = std::move(args);
    spec.dir = dir + "/task";
    spec.env = env;
    spec.stdinMode = base::proc::In::Text;
    spec.stdinText = std::move(input);
    spec.stdoutMode = base::proc::Out::Capture;
    spec.stderrMode = base::proc::Out::Capture;
    auto out = base::proc::Run(base::Context::Background(), spec, 30s);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : base::proc::Output{};
  }

  std::string fill(const std::string& url) { return git({"credential", "fill"}, "url=" + url + "\n\n").out; }

  std::vector<std::string> Asked() {
    base::MutexLock l(mu);
    return asked;
  }

  test::TempDir tmp{"ghgit-"};
  const std::string dir = tmp.path;
  std::string exe;
  std::unique_ptr<Server> server;
  std::vector<std::string> env;
  base::Mutex mu;
  std::vector<std::string> asked OVRIN_GUARDED_BY(mu);
  std::map<std::string, std::string> minted
      OVRIN_GUARDED_BY(mu);  // repository -> the token the service gives, when set
};

TEST_F(GitTest, GitGetsTheMintedTokenForListedOwnersOnly) {
  const std::string ours =
      "protocol=https\nhost=github.com\npath=acme/widgets.git\nusername=x-access-token\npassword=ghs_minted_1\n";
  EXPECT_EQ(fill("https://github.com/acme/widgets.git"), ours);
  EXPECT_EQ(Asked(), std::vector<std::string>{"acme/widgets"});

  // The second request is answered from the bridge's cache.
  EXPECT_EQ(fill("https://github.com/acme/widgets.git"), ours);
  EXPECT_EQ(Asked(), std::vector<std::string>{"acme/widgets"});

  // Each repository has its own token, for every listed owner.
  EXPECT_NE(fill("https://github.com/Other-Org/tool").find("password=ghs_minted_2\n"), std::string::npos);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"acme/widgets", "Other-Org/tool"}));

  // An owner not listed never reaches the bridge; the user's own helper
  // answers as it would without the runner.
  EXPECT_EQ(fill("https://github.com/stranger/widgets"),
            "protocol=https\nhost=github.com\npath=stranger/widgets\nusername=user\npassword=inherited\n");
  // Git asks for acme/widgets here but names the path as written; a token for
  // acme/x would be the wrong one, so there is none.
  auto dotted = git({"credential", "fill"}, "url=https://github.com/acme/x/../widgets\n\n");
  EXPECT_EQ(dotted.out.find("ghs_minted"), std::string::npos) << dotted.out;
  EXPECT_EQ(Asked().size(), 2u);

  // The inherited entries below the added ones stay in force.
  EXPECT_EQ(git({"config", "--get", "user.name"}).out, "Inherited\n");
}

TEST_F(GitTest, ListedOwnersSSHRemotesAreRewrittenToHTTPS) {
  struct Case {
    std::string remote, want;
  };
  const Case cases[] = {
      {"git@github.com:acme/widgets.git", "https://github.com/acme/widgets.git"},
      {"ssh://git@github.com/acme/widgets", "https://github.com/acme/widgets"},
      {"git@github.com:Other-Org/tool.git", "https://github.com/Other-Org/tool.git"},
      {"git@github.com:stranger/widgets.git", "git@github.com:stranger/widgets.git"},
      {"ssh://git@github.com/stranger/widgets", "ssh://git@github.com/stranger/widgets"},
  };
  for (const Case& c : cases) EXPECT_EQ(git({"ls-remote", "--get-url", c.remote}).out, c.want + "\n") << c.remote;

  const std::string helper = "!'" + dir + "/it'\\''s Ovrin/ovrin-runner' git-credential\n";
  EXPECT_EQ(git({"config", "--get-urlmatch", "credential.helper", "https://github.com/acme/widgets"}).out, helper);
  EXPECT_EQ(git({"config", "--get-urlmatch", "credential.useHttpPath", "https://github.com/x/y"}).out, "true\n");
}

// A token from the bridge that would end git's line early is never handed
// on: it would add credential lines of its own to what git reads.
TEST_F(GitTest, ATokenThatIsNotOneLineIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line-feed", "ghs_MARK\nusername=evil\nhost=evil.example"},
      {"carriage-return", "ghs_MARK\rpassword=evil"},
      {"nul", std::string("ghs_MARK\0password=evil", 22)},
      {"trailing-line-feed", "ghs_MARK\n"},
  };
  for (const auto& [repo, token] : cases) {
    {
      base::MutexLock l(mu);
      minted["acme/" + repo] = token;
    }
    // The helper itself, as git starts it.
    base::proc::Spec spec;
    spec.path = exe;
    spec.args = {"git-credential", "get"};
    spec.env = env;
    spec.stdinMode = base::proc::In::Text;
    spec.stdinText = "protocol=https\nhost=github.com\npath=acme/" + repo + "\n\n";
    spec.stdoutMode = base::proc::Out::Capture;
    spec.stderrMode = base::proc::Out::Capture;
    auto out = base::proc::Run(base::Context::Background(), spec, 30s);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->exit.Ok()) << repo << ": " << out->exit.Text();
    EXPECT_EQ(out->out, "") << repo;
    EXPECT_EQ(out->err.find("MARK"), std::string::npos) << out->err;
    EXPECT_EQ(out->err.find("evil"), std::string::npos) << out->err;

    // And git, which then has no credential: with prompts off it fails.
    auto filled = git({"credential", "fill"}, "url=https://github.com/acme/" + repo + "\n\n");
    EXPECT_FALSE(filled.exit.Ok()) << repo;
    EXPECT_EQ(filled.out.find("evil"), std::string::npos) << filled.out;
    EXPECT_EQ(filled.out.find("MARK"), std::string::npos) << filled.out;
  }
  // A plain token after them still gets through.
  EXPECT_NE(fill("https://github.com/acme/widgets").find("password=ghs_minted_"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::githubcred
