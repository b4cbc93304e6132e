// The fixture of the runner's tests with the real coding agents: the agents
// as scripts/setup installs them, the scripted model service as a child
// process, and an answerer of the task's permission questions.
//
// An agent that is not installed is skipped, unless OVRIN_REQUIRE_AGENTS is
// set (the test command sets it), so that a missing install step fails.
#pragma once

#include <signal.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/timer.h"
#include "internal/runner/e2e_fixture.h"

namespace ovrin::runner::testing {

// Where scripts/setup installs the agents, read before the fixture moves HOME.
inline const std::string kAgents = [] {
  const char* dir = std::getenv("OVRIN_AGENTS_HOME");
  if (dir && *dir) return std::string(dir) + "/node_modules/.bin";
  const char* home = std::getenv("HOME");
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
    auto p = base::proc::Process::Start(
        {.path = OVRIN_MODELAPI_EXE, .env = env, .stdout_mode = base::proc::Out::Pipe, .stderr_mode = base::proc::Out::Tail});
    if (!p) return tl::unexpected(p.error());
    proc = std::move(*p);
    base::Signal stop;
    auto timer = base::Timers::Schedule(base::Clock::now() + 5s, [stop] { stop.Close(); });
    std::string out;
    while (out.find('\n') == std::string::npos) {
      char buf[256];
      ssize_t n = base::proc::ReadFd(proc->StdoutFd(), buf, sizeof buf, stop);
      if (n <= 0) return tl::unexpected(base::Error("the model service gave no address"));
      out.append(buf, size_t(n));
    }
    url = out.substr(std::string("listening on ").size(), out.find('\n') - std::string("listening on ").size());
    return base::Ok();
  }
  ~ModelAPI() {
    if (!proc) return;
    proc->SignalGroup(SIGTERM);
    proc->Wait(5s);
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
      if (std::getenv("OVRIN_REQUIRE_AGENTS")) FAIL() << name << " is not installed at " << agentPath << " (scripts/setup)";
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
};

}  // namespace ovrin::runner::testing
