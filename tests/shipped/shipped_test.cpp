// The program as it ships, in each of its roles: the executable that the
// build made, or the one named by OVRIN_PROGRAM (an installed copy, such as
// the package's). It prints its version, answers git as its credential
// helper and Claude Code as its permission server, pairs with the service
// and works a task without a window, and shows its window from the UI
// module with a display.
#include <signal.h>

#include <gmock/gmock.h>

#include "internal/base/log.h"
#include "internal/githubcred/server.h"
#include "testing/emulated_testing.h"
#include "testing/runner_e2e_testing.h"

namespace ovrin::runner::testing {
namespace {

using ::testing::HasSubstr;
namespace proc = base::proc;

std::string program() {
  std::string p = proc::Getenv("OVRIN_PROGRAM");
  return p.empty() ? OVRIN_RUNNER_BIN : p;
}

class Shipped : public RunnerE2E {
 protected:
  // The program's environment: nothing of this process's but what it needs.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> e = {"PATH=" + proc::Getenv("PATH"),
                                  "HOME=" + userHome,
                                  "OVRIN_RUNNER_HOME=" + home,
                                  "SHELL=",
                                  "FAKEAGENT_SCRIPTS=" + scripts,
                                  "FAKEAGENT_LOG=" + agentLog,
                                  "GIT_CONFIG_NOSYSTEM=1",
                                  "GIT_CONFIG_GLOBAL=" + root + "/gitconfig",
                                  "OVRIN_TIMINGS=supervise=50ms cycle=50ms report=50ms pairing=10ms"};
    e.insert(e.end(), more.begin(), more.end());
    for (auto& v : test::EmulatorEnv()) e.push_back(v);
    return e;
  }
  proc::Spec spec(std::vector<std::string> args, std::vector<std::string> more = {}) const {
    proc::Spec s{.path = program(), .args = std::move(args)};
    s.env = env(std::move(more));
    s.stdoutMode = proc::Out::Capture;
    s.stderrMode = proc::Out::Capture;
    return s;
  }
};

TEST_F(Shipped, PrintsItsVersion) {
  auto out = proc::Run(base::Context::Background(), spec({"--version"}), 20s);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->exit.Ok()) << out->err;
  EXPECT_THAT(out->out, ::testing::MatchesRegex("Ovrin Runner " OVRIN_PROJECT_VERSION "(\\+[0-9a-f]+)?\n"));
}

TEST_F(Shipped, AnswersGitForTheTasksRepositories) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto server = githubcred::Start(
      ctx, root,
      [](const base::Context&, const std::string& repo) -> base::Result<githubcred::Token> {
        return githubcred::Token{.Token = "tok-" + repo, .ExpiresAt = std::chrono::system_clock::now() + 1h};
      },
      nullptr);
  ASSERT_TRUE(server) << server.error().Text();
  auto s = spec({"git-credential", "get"}, {"OVRIN_GITHUB_SOCK=" + (*server)->SocketPath()});
  s.stdinMode = proc::In::Text;
  s.stdinText = "protocol=https\nhost=github.com\npath=acme/app.git\n\n";
  auto out = proc::Run(ctx, s, 20s);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->exit.Ok()) << out->err;
  EXPECT_EQ(out->out, "protocol=https\nhost=github.com\nusername=x-access-token\npassword=tok-acme/app\n\n");
}

TEST_F(Shipped, AnswersClaudeCodesInitialize) {
  auto s = spec({"approve-mcp"}, {"OVRIN_SERVER=" + svc.URL(), "OVRIN_TASK_TOKEN=task-token"});
  s.stdinMode = proc::In::Text;
  s.stdinText = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
                "\n";
  auto out = proc::Run(base::Context::Background(), s, 20s);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->exit.Ok()) << out->err;
  auto answer = json::parse(out->out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << out->out;
  EXPECT_EQ(answer["id"], 1);
  EXPECT_TRUE(answer["result"].contains("serverInfo")) << out->out;
}

// Reads the program's log (its standard error, on a pipe) until a line holds part.
bool logUntil(proc::Process& p, std::string& seen, std::string_view part, base::Duration limit = 30s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  char buf[4096];
  while (seen.find(part) == std::string::npos) {
    ssize_t n = proc::ReadFd(p.StdoutFd(), buf, sizeof buf, ctx.Done());
    if (n <= 0) return false;
    seen.append(buf, size_t(n));
  }
  return true;
}

TEST_F(Shipped, PairsAndWorksATaskWithoutAWindow) {
  ASSERT_TRUE(store->Update([](config::Config& c) -> base::Result<void> {
    c.Token.clear();
    return base::Ok();
  }));
  proc::Spec s{.path = "/bin/sh", .args = {"-c", "exec \"$0\" --headless 2>&1", program()}};
  s.env = env({"OVRIN_SERVER=" + svc.URL()});
  s.stdoutMode = proc::Out::Pipe;
  auto p = proc::Process::Start(s);
  ASSERT_TRUE(p) << p.error().Text();
  std::string log;
  ASSERT_TRUE(logUntil(**p, log, "to pair this machine, confirm the code")) << log;
  ASSERT_TRUE(test::Eventually([&] { return svc.PendingUserCode().has_value(); }));
  ASSERT_TRUE(svc.ConfirmPairing(*svc.PendingUserCode()));
  ASSERT_TRUE(logUntil(**p, log, "online")) << log;

  auto cfg = store->Load();
  ASSERT_TRUE(cfg && cfg->Paired());
  token = cfg->Token;
  int64_t id = enqueue({.ThreadID = 1, .Prompt = "hello"});
  auto o = outcome(id, 30s);
  EXPECT_EQ(o.Status, "succeeded") << o.Error << "\n" << log;
  EXPECT_EQ(o.Result, "Said hello.");
  (*p)->SignalGroup(SIGTERM);
  auto exit = (*p)->Wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Ok()) << exit->Text();
}

TEST_F(Shipped, ShowsItsWindowFromTheUiModule) {
  if (!OVRIN_HAVE_WINDOW) GTEST_SKIP() << "this build has no window (OVRIN_WITHOUT_WINDOW)";
  std::string probe = root + "/probe";
  ASSERT_TRUE(base::fs::MakeDirs(probe));
  proc::Spec s{.path = "/bin/sh", .args = {"-c", "exec \"$0\" 2>&1", program()}};
  s.env = env({"QT_QPA_PLATFORM=offscreen", "DISPLAY=:0", "XDG_RUNTIME_DIR=" + root, "OVRIN_UI_PROBE=" + probe});
  s.stdoutMode = proc::Out::Pipe;
  auto p = proc::Process::Start(s);
  ASSERT_TRUE(p) << p.error().Text();
  // The panel's model, written by the windowed application only.
  EXPECT_TRUE(test::Eventually([&] { return base::fs::Exists(probe + "/panel.json"); }, 30s));
  (*p)->SignalGroup(SIGTERM);
  std::string log;
  logUntil(**p, log, "\x01never", 30s);
  auto exit = (*p)->Wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Ok()) << exit->Text() << "\n" << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("cannot")));
}

}  // namespace
}  // namespace ovrin::runner::testing
