// The program's files as installed: the executable in bin/, the application
// module in lib/ovrin-runner/. A missing, damaged or mismatched module is one
// log line and status 1 for each role that needs it, and git-credential,
// which the executable plays itself, still answers.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/githubcred/server.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::menubar {
namespace {

namespace fs = base::fs;
namespace proc = base::proc;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An installation in a temporary folder: a copy of the built executable, and
// in its module folder whatever the case puts there.
struct Installed {
  test::TempDir tmp{"modules-test-"};
  const std::string root = tmp.path, exe = root + "/bin/ovrin-runner", moduleDir = root + "/lib/ovrin-runner",
                    module = moduleDir + "/" + OVRIN_APP_MODULE_NAME;

  Installed() {
    EXPECT_TRUE(fs::MakeDirs(root + "/bin", 0700));
    EXPECT_TRUE(fs::MakeDirs(moduleDir, 0700));
    copy(OVRIN_RUNNER_BIN, exe, 0755);
  }

  static void copy(const std::string& from, const std::string& to, mode_t mode) {
    auto bytes = fs::ReadFile(from);
    ASSERT_TRUE(bytes) << from;
    ASSERT_TRUE(fs::WriteFile(to, *bytes, mode)) << to;
  }

  // Runs the installed program with its log on standard output.
  proc::Output run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    proc::Spec spec{.path = exe, .args = std::move(args)};
    spec.env = std::vector<std::string>{"OVRIN_RUNNER_HOME=" + root + "/home", "SHELL=", "PATH=/usr/bin:/bin"};
    spec.env->insert(spec.env->end(), env.begin(), env.end());
    spec.stdoutMode = proc::Out::Capture;
    spec.stderrMode = proc::Out::Capture;
    auto out = proc::Run(base::Context::Background(), spec, 20s);
    EXPECT_TRUE(out) << (out ? "" : out.error().Text());
    return out ? *out : proc::Output{};
  }
};

TEST(ProgramFiles, AModuleThatCannotServeIsOneLineAndStatusOne) {
  struct Case {
    const char* name;
    const char* module;  // the file put in place of the module, or nothing
    const char* why;     // in the log line
  };
  const std::vector<Case> cases = {
      {"missing", nullptr, "No such file or directory"},
      {"damaged", "", "file too short"},
      {"another build", OVRIN_OTHER_MODULE, "is of version 0.0.0-other, this program of version "},
  };
  for (const auto& c : cases) {
    Installed inst;
    if (c.module && *c.module) {
      Installed::copy(c.module, inst.module, 0644);
    } else if (c.module) {
      ASSERT_TRUE(fs::WriteFile(inst.module, "not a module\n", 0644));
    }
    for (std::vector<std::string> args : {std::vector<std::string>{"--headless"}, {"approve-mcp"}, {}}) {
      auto out = inst.run(args);
      std::string what = std::string(c.name) + " / " + base::Join(args, " ");
      EXPECT_EQ(out.exit.code, 1) << what << ": " << out.exit.Text();
      auto lines = base::Split(std::string(base::TrimSpace(out.err)), '\n');
      ASSERT_EQ(lines.size(), 1u) << what << ": " << out.err;
      EXPECT_THAT(lines[0], HasSubstr(inst.module)) << what;
      EXPECT_THAT(lines[0], HasSubstr(c.why)) << what;
    }

    // git-credential is the executable's own: it still answers.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto server = githubcred::Start(
        ctx, inst.root,
        [](const base::Context&, const std::string& repo) -> base::Result<githubcred::Token> {
          return githubcred::Token{.Token = "tok-" + repo, .ExpiresAt = std::chrono::system_clock::now() + 1h};
        },
        nullptr);
    ASSERT_TRUE(server) << server.error().Text();
    proc::Spec spec{.path = inst.exe, .args = {"git-credential", "get"}};
    spec.env = std::vector<std::string>{"OVRIN_GITHUB_SOCK=" + (*server)->SocketPath()};
    spec.stdinMode = proc::In::Text;
    spec.stdinText = "protocol=https\nhost=github.com\npath=acme/app.git\n\n";
    spec.stdoutMode = proc::Out::Capture;
    spec.stderrMode = proc::Out::Capture;
    auto answer = proc::Run(ctx, spec, 20s);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_TRUE(answer->exit.Ok()) << c.name << ": " << answer->err;
    EXPECT_THAT(answer->out, HasSubstr("password=tok-acme/app\n")) << c.name;
    cancel();
  }
}

TEST(ProgramFiles, VersionPrintsTheBuildAndStartsNothing) {
  Installed inst;  // no module at all
  auto out = inst.run({"--version"});
  EXPECT_TRUE(out.exit.Ok()) << out.err;
  EXPECT_THAT(out.out, ::testing::StartsWith("Ovrin Runner " OVRIN_PROJECT_VERSION));
  EXPECT_EQ(out.err, "");
  EXPECT_FALSE(fs::Exists(inst.root + "/home"));
}

}  // namespace
}  // namespace ovrin::menubar
