// The fixture of the runner's tests with the real coding agents: the agents
// as scripts/setup installs them, the scripted model service as a child
// process, and an answerer of the task's permission questions.
//
// An agent that is not installed is skipped, unless OVRIN_REQUIRE_AGENTS is
// set (the test command sets it), so that a missing install step fails.
// Test targets get it by linking ovrin_runner_agents_testing.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "testing/lines_testing.h"
#include "testing/runner_e2e_testing.h"
#include "testing/wait_testing.h"

namespace ovrin::runner::testing {

// Where scripts/setup installs the agents: under the account's home folder
// as the system knows it, whatever HOME says.
inline const std::string kAgents = [] {
  const char* dir = std::getenv("OVRIN_AGENTS_HOME");
  if (dir && *dir) return std::string(dir) + "/node_modules/.bin";
  const passwd* pw = ::getpwuid(::getuid());
  const char* home = pw && pw->pw_dir ? pw->pw_dir : std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/ovrin-agents/node_modules/.bin";
}();

// The scripted model service as a child process, and what it was asked.
struct ModelAPI {
  std::unique_ptr<base::proc::Process> proc;
  std::string url, log;

  base::Result<void> Start(const std::string& logFile) {
    log = logFile;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("MODELAPI_LOG=" + logFile);
    auto p = base::proc::Process::Start({.path = OVRIN_MODELAPI_EXE,
                                         .env = env,
                                         .stdoutMode = base::proc::Out::Pipe,
                                         .stderrMode = base::proc::Out::Tail});
    if (!p) return tl::unexpected(p.error());
    proc = std::move(*p);
    auto line = test::LineReader(proc->StdoutFd()).Next(5s);
    if (!line) return tl::unexpected(base::Error("the model service gave no address"));
    url = line->substr(std::string("listening on ").size());
    return base::Ok();
  }
  ~ModelAPI() {
    if (!proc) return;
    proc->Stop(5s);
  }
  // The requests that offered tools (the agent's turns, not its side requests).
  std::vector<json> turns() const {
    std::vector<json> out;
    auto text = base::fs::ReadFile(log);
    if (!text) return out;
    for (auto& line : base::Split(*text, '\n')) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j["body"].is_object() && j["body"].contains("tools") && !j["body"]["tools"].empty())
        out.push_back(j);
    }
    return out;
  }
};

class AgentsE2E : public RunnerE2E {
 protected:
  ModelAPI model;
  std::string agentPath;

  // Installs the named agent in place of the scripted one.
  void use(const std::string& name) {
    agentPath = kAgents + "/" + name;
    if (!base::fs::Exists(agentPath)) {
      if (std::getenv("OVRIN_REQUIRE_AGENTS"))
        FAIL() << name << " is not installed at " << agentPath << " (scripts/setup)";
      GTEST_SKIP() << name << " is not installed at " << agentPath << " (scripts/setup installs it)";
    }
    ::unlink((bin + "/" + name).c_str());
    ASSERT_EQ(::symlink(agentPath.c_str(), (bin + "/" + name).c_str()), 0);
    ASSERT_TRUE(model.Start(root + "/model.log"));
  }

  void SetUp() override {
    RunnerE2E::SetUp();
    // node, for the agents written for it, after the fixture's own folders.
    std::string path = std::string(std::getenv("PATH")) + ":" + kAgents;
    ::setenv("PATH", path.c_str(), 1);
  }

  // Answers the task's permission questions as they come, with allow, and
  // records them.
  struct Answerer {
    std::vector<devservice::ApprovalRecord> asked;
    std::jthread thread;
  };
  std::unique_ptr<Answerer> answer(bool allow) {
    auto a = std::make_unique<Answerer>();
    Answerer* p = a.get();
    a->thread = std::jthread([this, p, allow](std::stop_token stop) {
      std::set<int64_t> done;
      while (!stop.stop_requested()) {
        for (auto& q : svc.Approvals()) {
          if (q.status != "pending" || done.count(q.id)) continue;
          done.insert(q.id);
          p->asked.push_back(q);
          svc.AnswerApproval(q.id, allow);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    return a;
  }

  // The scenarios that read the same for every agent.

  // A task in the repository "app" whose model runs a shell command that
  // writes made.txt, the user answering its question as given.
  struct Commanded {
    api::Outcome outcome;
    std::vector<devservice::ApprovalRecord> asked;
    std::vector<api::Event> events;
  };
  Commanded runCommand(const std::string& agent, int64_t thread, bool allowed, const Timings& t,
                       base::Duration limit = 120s) {
    allow(repo("app"));
    Runner r(*store, t);
    auto run = start(r);
    auto answers = answer(allowed);
    int64_t id = enqueue(
        {.ThreadID = thread, .Prompt = "[[run sh -c 'echo hi > made.txt']]", .Folder = "app", .Program = agent});
    Commanded c{.outcome = outcome(id, limit), .asked = {}, .events = events(id)};
    answers->thread.request_stop();
    answers->thread.join();
    c.asked = answers->asked;
    return c;
  }

  // What a refused command leaves, whatever the agent: the task ends well,
  // its one question was asked, and nothing was made.
  void expectNothingMade(const Commanded& c, int64_t thread) {
    EXPECT_EQ(c.outcome.Status, "succeeded") << c.outcome.Error;
    EXPECT_EQ(c.asked.size(), 1u);
    EXPECT_EQ(c.outcome.Diff.find("made.txt"), std::string::npos) << c.outcome.Diff;
    EXPECT_FALSE(base::fs::Exists(home + "/worktrees/" + std::to_string(thread) + "/made.txt"));
  }

  // The events as "kind: body", in order.
  static std::vector<std::string> shown(const std::vector<api::Event>& evs) {
    std::vector<std::string> out;
    for (auto& e : evs) out.push_back(e.Kind + ": " + e.Body);
    return out;
  }

  // The thread's second task continues the session of its first: the model
  // is shown the first exchange again.
  void secondTaskResumesTheSession(const std::string& agent, const Timings& t, base::Duration limit = 120s) {
    allow(repo("app"));
    Runner r(*store, t);
    auto run = start(r);
    int64_t first = enqueue({.ThreadID = 5, .Prompt = "[[say first answer]]", .Folder = "app", .Program = agent});
    auto o1 = outcome(first, limit);
    ASSERT_EQ(o1.Status, "succeeded") << o1.Error;
    ASSERT_FALSE(o1.SessionID.empty());
    int64_t second = enqueue({.ThreadID = 5,
                              .Prompt = "[[say second answer]]",
                              .Folder = "app",
                              .SessionID = o1.SessionID,
                              .Program = agent});
    auto o2 = outcome(second, limit);
    EXPECT_EQ(o2.Status, "succeeded") << o2.Error;
    EXPECT_EQ(o2.Result, "second answer");
    EXPECT_EQ(o2.SessionID, o1.SessionID);
    auto turns = model.turns();
    ASSERT_FALSE(turns.empty());
    EXPECT_NE(turns.back().dump().find("first answer"), std::string::npos);
  }

  // A stop while the model is slow ends the task "cancelled" soon, and no
  // process of the agent is left (its arguments name its private folder).
  void stopDuringASlowTurn(const std::string& agent, const Timings& t, base::Duration limit = 60s) {
    Runner r(*store, t);
    auto run = start(r);
    int64_t id = enqueue({.ThreadID = 6, .Prompt = "[[slow 60]]", .Program = agent});
    ASSERT_TRUE(test::Eventually([&] { return !model.turns().empty(); }, limit));
    auto asked = base::Clock::now();
    ASSERT_TRUE(svc.RequestStop(id));
    auto o = outcome(id, 60s);
    EXPECT_EQ(o.Status, "cancelled") << o.Error;
    EXPECT_LT(base::Clock::now() - asked, 30s);
    auto left = base::proc::Run(base::Context::Background(),
                                {.path = "pgrep", .args = {"-f", root}, .stdoutMode = base::proc::Out::Capture});
    ASSERT_TRUE(left);
    EXPECT_EQ(base::TrimSpace(left->out), "") << "still running: " << left->out;
  }

  // Where a server of the user's own leaves its mark when started.
  std::string serverMark() const { return root + "/mine-started"; }

  // With the user's own MCP server configured to touch serverMark(), an
  // isolated task never starts it; the same task not isolated does.
  void isolatedTaskLeavesTheUsersServers(const std::string& agent, const Timings& t, base::Duration limit = 120s) {
    Runner r(*store, t);
    auto run = start(r);
    int64_t isolated = enqueue({.ThreadID = 8, .Prompt = "[[say alone]]", .Program = agent, .Isolated = true});
    auto o = outcome(isolated, limit);
    EXPECT_EQ(o.Status, "succeeded") << o.Error;
    EXPECT_EQ(o.Result, "alone");
    EXPECT_FALSE(base::fs::Exists(serverMark()));
    int64_t shared = enqueue({.ThreadID = 9, .Prompt = "[[say together]]", .Program = agent});
    auto o2 = outcome(shared, limit);
    EXPECT_EQ(o2.Status, "succeeded") << o2.Error;
    EXPECT_TRUE(test::Eventually([&] { return base::fs::Exists(serverMark()); }, 10s));
  }
};

}  // namespace ovrin::runner::testing
