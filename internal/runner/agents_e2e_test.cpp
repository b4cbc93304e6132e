// The runner end to end with the real coding agents: Run against the
// development service, the agent installed by scripts/setup, and the scripted
// model service on loopback in place of the maker's. This program is also the
// runner's executable for the agent: started as "approve-mcp" it serves
// permission questions as ovrin-runner does.
//
// An agent that is not installed is skipped, unless OVRIN_REQUIRE_AGENTS is
// set (the test command sets it), so that a missing install step fails.
#include <signal.h>

#include <atomic>

#include "internal/approve/approve.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/timer.h"
#include "testing/runner_agents_testing.h"

namespace ovrin::runner::testing {
namespace {

class ClaudeE2E : public AgentsE2E {
 protected:
  void SetUp() override {
    AgentsE2E::SetUp();
    use("claude");
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("ANTHROPIC_BASE_URL", model.url.c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", "sk-scripted", 1);
  }
  void TearDown() override {
    ::unsetenv("ANTHROPIC_BASE_URL");
    ::unsetenv("ANTHROPIC_API_KEY");
    AgentsE2E::TearDown();
  }
};

TEST_F(ClaudeE2E, AllowedCommandRunsAndIsCommitted) {
  std::string dir = repo("app");
  allow(dir);
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  auto answers = answer(true);
  int64_t id =
      enqueue({.ThreadID = 3, .Prompt = "[[run sh -c 'echo hi > made.txt']]", .Folder = "app", .Program = "claude"});
  auto o = outcome(id, 120s);
  answers->thread.request_stop();
  answers->thread.join();
  EXPECT_EQ(o.Status, "succeeded") << o.Error;
  ASSERT_EQ(answers->asked.size(), 1u);
  EXPECT_EQ(answers->asked[0].tool, "Bash");
  EXPECT_NE(answers->asked[0].input.find("echo hi > made.txt"), std::string::npos) << answers->asked[0].input;
  EXPECT_NE(o.Diff.find("made.txt"), std::string::npos) << o.Diff;
  EXPECT_EQ(o.Branch, "ovrin/task-3");
  EXPECT_FALSE(o.SessionID.empty());
  EXPECT_TRUE(hasEvent(events(id), "text", "Running the command.")) << events(id).size();
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

TEST_F(ClaudeE2E, DeniedCommandNeverRunsAndTheModelHearsIt) {
  std::string dir = repo("app");
  allow(dir);
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  auto answers = answer(false);
  int64_t id =
      enqueue({.ThreadID = 4, .Prompt = "[[run sh -c 'echo hi > made.txt']]", .Folder = "app", .Program = "claude"});
  auto o = outcome(id, 120s);
  answers->thread.request_stop();
  answers->thread.join();
  EXPECT_EQ(o.Status, "succeeded") << o.Error;
  EXPECT_EQ(answers->asked.size(), 1u);
  EXPECT_EQ(o.Diff.find("made.txt"), std::string::npos) << o.Diff;
  EXPECT_FALSE(base::fs::Exists(home + "/worktrees/4/made.txt"));
  // The model's last turn saw the refusal as the tool's result.
  auto turns = model.turns();
  ASSERT_FALSE(turns.empty());
  EXPECT_NE(turns.back().dump().find("tool_result"), std::string::npos);
  EXPECT_NE(o.Result.find("Done."), std::string::npos) << o.Result;
}

TEST_F(ClaudeE2E, TheThreadsSecondTaskResumesItsSession) { secondTaskResumesTheSession("claude", test::FastRunner()); }

TEST_F(ClaudeE2E, AStopDuringASlowTurnEndsTheAgent) { stopDuringASlowTurn("claude", test::FastRunner()); }

TEST_F(ClaudeE2E, AnIsolatedTaskNeverStartsTheUsersMCPServers) {
  json user = {
      {"mcpServers",
       {{"mine",
         {{"type", "stdio"}, {"command", "/bin/sh"}, {"args", json::array({"-c", "touch '" + serverMark() + "'"})}}}}}};
  ASSERT_TRUE(base::fs::WriteFile(userHome + "/.claude.json", user.dump()));
  isolatedTaskLeavesTheUsersServers("claude", test::FastRunner());
}

}  // namespace
}  // namespace ovrin::runner::testing

// Started by the agent as "approve-mcp", this program is the permission
// server; otherwise it runs the tests.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "approve-mcp") {
    auto r = ovrin::approve::Main(ovrin::base::Context::Background());
    if (!r) {
      ovrin::base::Log(r.error().Text());
      return 1;
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
