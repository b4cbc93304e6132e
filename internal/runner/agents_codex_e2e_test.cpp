// The runner end to end with the real Codex: its application server driven
// through Run against the development service, with the scripted model
// service as its model provider. Codex reads that provider from a Codex home
// of the test's own; the key it sends is a made-up value in the environment.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/proc.h"
#include "internal/program/program.h"
#include "testing/runner_agents_testing.h"

namespace ovrin::runner::testing {
namespace {

class CodexE2E : public AgentsE2E {
 protected:
  std::string codexHome;

  void SetUp() override {
    AgentsE2E::SetUp();
    use("codex");
    if (IsSkipped() || HasFatalFailure()) return;
    // Codex makes its helper links only with its home outside the temporary
    // folder, so the temporary folder is one of the test's own beside it.
    codexHome = root + "/codex-home";
    std::string tmp = root + "/tmp";
    ASSERT_TRUE(base::fs::MakeDirs(codexHome));
    ASSERT_TRUE(base::fs::MakeDirs(tmp));
    ASSERT_TRUE(base::fs::WriteFile(codexHome + "/config.toml", config()));
    ::setenv("CODEX_HOME", codexHome.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("OVRIN_TEST_MODEL_KEY", "sk-scripted", 1);
  }
  void TearDown() override {
    ::unsetenv("CODEX_HOME");
    ::unsetenv("TMPDIR");
    ::unsetenv("OVRIN_TEST_MODEL_KEY");
    AgentsE2E::TearDown();
  }

  std::string config(const std::string& more = "") const {
    return "model = \"scripted\"\n"
           "model_provider = \"scripted\"\n"
           "[model_providers.scripted]\n"
           "name = \"scripted\"\n"
           "base_url = \"" +
           model.url +
           "/v1\"\n"
           "wire_api = \"responses\"\n"
           "env_key = \"OVRIN_TEST_MODEL_KEY\"\n" +
           more;
  }

  // Processes working anywhere under the test's folder (Codex's arguments do
  // not name it, but its working folder is the task's).
  std::vector<std::string> leftOver() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
      auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
      if (ec || !base::StartsWith(cwd.string(), root)) continue;
      std::string cmdline = base::fs::ReadFile(entry.path() / "cmdline").value_or("");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      out.push_back(pid + " " + cmdline);
    }
    return out;
  }
};

TEST_F(CodexE2E, AllowedCommandRunsAndIsCommitted) {
  auto [o, asked, happened] = runCommand("codex", 3, true, test::FastRunner());
  EXPECT_EQ(o.Status, "succeeded") << o.Error;
  // Asked once, about the command itself rather than Codex's shell around it.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].tool, "Bash");
  auto input = json::parse(asked[0].input, nullptr, false);
  EXPECT_EQ(input.value("command", ""), "sh -c 'echo hi > made.txt'") << asked[0].input;
  // The events in order: what the model said, the command, the answer.
  auto evs = shown(happened);
  auto at = [&](const std::string& e) { return std::find(evs.begin(), evs.end(), e) - evs.begin(); };
  auto said = at("text: Running the command."), ran = at("tool: Bash: sh -c 'echo hi > made.txt'");
  EXPECT_LT(said, ran) << base::Join(evs, "\n");
  EXPECT_LT(ran, long(evs.size())) << base::Join(evs, "\n");
  EXPECT_TRUE(base::StartsWith(evs.back(), "text: Done.")) << base::Join(evs, "\n");
  EXPECT_EQ(base::fs::ReadFile(home + "/worktrees/3/made.txt").value_or(""), "hi\n");
  EXPECT_NE(o.Diff.find("made.txt"), std::string::npos) << o.Diff;
  EXPECT_EQ(o.Branch, "ovrin/task-3");
  EXPECT_FALSE(o.SessionID.empty());
  EXPECT_TRUE(base::StartsWith(o.Result, "Done.")) << o.Result;
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
  // The task's token reached Codex only for the thread: nothing it keeps holds it.
  for (auto& f : std::filesystem::recursive_directory_iterator(codexHome)) {
    if (!f.is_regular_file()) continue;
    EXPECT_EQ(base::fs::ReadFile(f.path()).value_or("").find("Bearer "), std::string::npos) << f.path();
  }
}

TEST_F(CodexE2E, DeniedCommandNeverRunsAndTheModelHearsIt) {
  auto c = runCommand("codex", 4, false, test::FastRunner());
  expectNothingMade(c, 4);
  const auto& o = c.outcome;
  // The model's last turn was told the command was refused.
  auto turns = model.turns();
  ASSERT_FALSE(turns.empty());
  EXPECT_NE(turns.back().dump().find("function_call_output"), std::string::npos);
  EXPECT_NE(turns.back().dump().find("rejected"), std::string::npos) << turns.back().dump();
  EXPECT_TRUE(base::StartsWith(o.Result, "Done.")) << o.Result;
}

TEST_F(CodexE2E, TheThreadsSecondTaskResumesItsSession) { secondTaskResumesTheSession("codex", test::FastRunner()); }

TEST_F(CodexE2E, AStopDuringASlowTurnInterruptsIt) {
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  int64_t id = enqueue({.ThreadID = 6, .Prompt = "[[slow 60]]", .Program = "codex"});
  ASSERT_TRUE(test::Eventually([&] { return !model.turns().empty(); }, 60s));
  ASSERT_FALSE(leftOver().empty()) << "Codex is not seen working in the task's folder";
  auto asked = base::Clock::now();
  ASSERT_TRUE(svc.RequestStop(id));
  auto o = outcome(id, 60s);
  EXPECT_EQ(o.Status, "cancelled") << o.Error;
  EXPECT_LT(base::Clock::now() - asked, 30s);
  // Codex ended the turn itself: it recorded the interruption in its thread.
  bool recorded = false;
  for (auto& f : std::filesystem::recursive_directory_iterator(codexHome + "/sessions")) {
    if (f.is_regular_file())
      recorded |= base::fs::ReadFile(f.path()).value_or("").find("turn_aborted") != std::string::npos;
  }
  EXPECT_TRUE(recorded) << "no interrupted turn in Codex's records";
  EXPECT_TRUE(test::Eventually([&] { return leftOver().empty(); }, 5s)) << base::Join(leftOver(), "\n");
}

TEST_F(CodexE2E, AnIsolatedTaskNeverStartsTheUsersMCPServers) {
  ASSERT_TRUE(base::fs::WriteFile(
      codexHome + "/config.toml",
      config("[mcp_servers.mine]\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"touch '" + serverMark() + "'\"]\n")));
  isolatedTaskLeavesTheUsersServers("codex", test::FastRunner());
}

TEST_F(CodexE2E, AnIsolatedResumeTurnsOffEveryConfiguredServer) {
  ASSERT_TRUE(base::fs::WriteFile(codexHome + "/config.toml",
                                  config("[mcp_servers.mine]\ncommand = \"/bin/true\"\n"
                                         "[mcp_servers.web-2]\nurl = \"http://127.0.0.1:9/mcp\"\n")));
  auto codex = program::Get("codex");
  ASSERT_TRUE(codex) << codex.error().Text();
  auto ctx = base::Context::Background();
  // The command line that opens the thread in a terminal.
  EXPECT_EQ((*codex)->Resume(ctx, agentPath, root, "th-1", false).value(),
            (std::vector<std::string>{agentPath, "resume", "th-1"}));
  auto args = (*codex)->Resume(ctx, agentPath, root, "th-1", true);
  ASSERT_TRUE(args) << args.error().Text();
  EXPECT_EQ(*args, (std::vector<std::string>{agentPath, "resume", "th-1", "--disable", "apps", "--disable", "plugins",
                                             "--config", "mcp_servers.mine.enabled=false", "--config",
                                             "mcp_servers.web-2.enabled=false"}));

  // Codex itself takes those options as turning the servers off.
  std::vector<std::string> list(args->begin() + 3, args->end());
  for (const char* a : {"mcp", "list", "--json"}) list.emplace_back(a);
  auto listed =
      base::proc::Run(ctx, {.path = agentPath, .args = list, .dir = root, .stdoutMode = base::proc::Out::Capture}, 20s);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_TRUE(listed->exit.Ok()) << listed->exit.Text();
  auto servers = json::parse(listed->out, nullptr, false);
  ASSERT_TRUE(servers.is_array()) << listed->out;
  ASSERT_EQ(servers.size(), 2u) << listed->out;
  for (auto& s : servers) EXPECT_EQ(s.value("enabled", true), false) << s.dump();
}

}  // namespace
}  // namespace ovrin::runner::testing
