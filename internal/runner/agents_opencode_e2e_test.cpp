// The runner end to end with the real OpenCode (the version scripts/setup
// installs, a version 1) and the scripted model service behind a provider of
// the user's OpenCode settings.
#include "testing/runner_agents_testing.h"

namespace ovrin::runner::testing {
namespace {

const std::string kRefused =
    "The user did not allow this. Do not try to do the same thing another way; carry on without it, or finish and "
    "say what is missing.";

class OpenCodeE2E : public AgentsE2E {
 protected:
  std::string settings;  // the user's global OpenCode settings file

  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      if (const char* v = std::getenv(name)) env_.emplace_back(name, v);
    }
    AgentsE2E::SetUp();
    use("opencode");
    if (IsSkipped() || HasFatalFailure()) return;
    // OpenCode keeps its settings, sessions and caches in the user's folders.
    ::setenv("XDG_CONFIG_HOME", (userHome + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (userHome + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (userHome + "/.cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (userHome + "/.local/state").c_str(), 1);
    ::setenv("OPENCODE_DISABLE_MODELS_FETCH", "1", 1);
    ::setenv("OPENCODE_DISABLE_AUTOUPDATE", "1", 1);
    settings = userHome + "/.config/opencode/opencode.json";
    ASSERT_TRUE(base::fs::MakeDirs(base::fs::DirName(settings)));
    writeSettings(json::object());
  }
  void TearDown() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_AUTOUPDATE"}) {
      ::unsetenv(name);
    }
    for (auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    AgentsE2E::TearDown();
  }

  // The user's settings: the scripted model as their provider, and more.
  void writeSettings(json more) {
    json s = {{"provider",
               {{"scripted",
                 {{"npm", "@ai-sdk/openai-compatible"},
                  {"name", "Scripted"},
                  {"options", {{"baseURL", model.url + "/v1"}, {"apiKey", "sk-scripted"}}},
                  {"models", {{"scripted", {{"name", "Scripted"}}}}}}}}},
              {"model", "scripted/scripted"},
              {"autoupdate", false},
              {"share", "disabled"}};
    for (auto& [k, v] : more.items()) s[k] = v;
    ASSERT_TRUE(base::fs::WriteFile(settings, s.dump()));
  }

  // The runner's fast timings, with OpenCode's wait for the user's servers
  // before the first prompt short too.
  static Timings timings() {
    Timings t = test::FastRunner();
    t.agents.openCodePrompt = 100ms;
    return t;
  }

  static size_t indexOf(const std::vector<api::Event>& evs, const std::string& kind, const std::string& body) {
    for (size_t i = 0; i < evs.size(); ++i) {
      if (evs[i].Kind == kind && evs[i].Body == body) return i;
    }
    return SIZE_MAX;
  }

 private:
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(OpenCodeE2E, AllowedCommandRunsAndIsCommitted) {
  auto [o, asked, evs] = runCommand("opencode", 3, true, timings(), 300s);
  EXPECT_EQ(o.Status, "succeeded") << o.Error;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].tool, "Bash");
  EXPECT_NE(asked[0].input.find("echo hi > made.txt"), std::string::npos) << asked[0].input;
  EXPECT_EQ(base::fs::ReadFile(home + "/worktrees/3/made.txt").value_or(""), "hi\n");
  EXPECT_NE(o.Diff.find("made.txt"), std::string::npos) << o.Diff;
  EXPECT_EQ(o.Branch, "ovrin/task-3");
  EXPECT_FALSE(o.SessionID.empty());
  // What the model said, then the command it ran.
  size_t said = indexOf(evs, "text", "Running the command.");
  size_t ran = indexOf(evs, "tool", "sh -c 'echo hi > made.txt'");
  ASSERT_NE(said, SIZE_MAX) << evs.size();
  ASSERT_NE(ran, SIZE_MAX) << evs.size();
  EXPECT_LT(said, ran);
  EXPECT_NE(o.Result.find("Done."), std::string::npos) << o.Result;
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

TEST_F(OpenCodeE2E, DeniedCommandNeverRunsAndTheModelHearsIt) {
  auto c = runCommand("opencode", 4, false, timings(), 300s);
  expectNothingMade(c, 4);
  const auto& o = c.outcome;
  // OpenCode ends its turn on the refusal; the next prompt told the model.
  auto turns = model.turns();
  ASSERT_FALSE(turns.empty());
  EXPECT_NE(turns.back().dump().find(kRefused), std::string::npos) << turns.back().dump();
  EXPECT_NE(o.Result.find("Done."), std::string::npos) << o.Result;
}

TEST_F(OpenCodeE2E, TheThreadsSecondTaskResumesItsSession) { secondTaskResumesTheSession("opencode", timings(), 300s); }

TEST_F(OpenCodeE2E, AStopDuringASlowTurnEndsTheAgent) { stopDuringASlowTurn("opencode", timings(), 120s); }

TEST_F(OpenCodeE2E, AnIsolatedTaskNeverStartsTheUsersMCPServers) {
  writeSettings(
      {{"mcp",
        {{"mine", {{"type", "local"}, {"command", json::array({"/bin/sh", "-c", "touch '" + serverMark() + "'"})}}}}}});
  isolatedTaskLeavesTheUsersServers("opencode", timings(), 300s);
}

}  // namespace
}  // namespace ovrin::runner::testing
