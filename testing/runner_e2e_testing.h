// The end-to-end fixture of the runner's tests, and of the tests above the
// runner that run it whole: a development service on loopback, a
// configuration home and a home folder of their own, the scripted agent
// (tools/fakeagent) installed as "claude" on the search path, and real git.
// Test targets get it by linking ovrin_runner_e2e_testing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/program/program.h"
#include "internal/runner/runner.h"
#include "testing/temp_dir_testing.h"
#include "testing/timings_testing.h"
#include "testing/wait_testing.h"
#include "tools/devservice/devservice.h"

namespace ovrin::runner::testing {

using namespace std::chrono_literals;
using json = nlohmann::json;

// SetUp lays out the folders and the environment, starts the service and stores its address and a
// machine token in the configuration. A test then writes scripts, queues work with enqueue, runs a
// Runner through start, and reads the effects back through outcome, events, agentRuns and
// requests. The environment variables belong to the whole process, and TearDown leaves them set.
class RunnerE2E : public ::testing::Test {
 protected:
  // Removed last, after everything the fixture and its subclasses hold.
  test::TempDir rootDir{"ovrin-runner-e2e-"};
  const std::string root = rootDir.path;
  std::string home, userHome, bin, scripts, agentLog;
  devservice::Service svc;
  std::string token;
  std::optional<config::Store> store;

  void SetUp() override {
    home = root + "/config";
    userHome = root + "/home";
    bin = root + "/bin";
    scripts = root + "/scripts";
    agentLog = root + "/agent.log";
    for (auto& d : {home, userHome, bin, scripts}) ASSERT_TRUE(base::fs::MakeDirs(d));
    ASSERT_EQ(::symlink(OVRIN_FAKEAGENT, (bin + "/claude").c_str()), 0);
    ::setenv("HOME", userHome.c_str(), 1);
    ::setenv("OVRIN_RUNNER_HOME", home.c_str(), 1);
    // bin comes first so that a lookup of claude finds the scripted agent even where a real one is
    // installed; the system folders stay for git and the shell.
    std::string path = bin + ":/usr/local/bin:/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("FAKEAGENT_SCRIPTS", scripts.c_str(), 1);
    ::setenv("FAKEAGENT_LOG", agentLog.c_str(), 1);
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("OVRIN_SERVER");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::string gitconfig = root + "/gitconfig";
    ::setenv("GIT_CONFIG_GLOBAL", gitconfig.c_str(), 1);
    // With the system configuration off and this file as the global one, the developer's own git
    // settings have no effect, and a new repository starts on main whatever git's default is.
    ASSERT_TRUE(base::fs::WriteFile(gitconfig, "[init]\n\tdefaultBranch = main\n"));

    ASSERT_TRUE(svc.Start());
    token = svc.AddMachine("test machine");
    auto s = config::Store::OpenAt(home);
    ASSERT_TRUE(s) << s.error().Text();
    store = *s;
    ASSERT_TRUE(store->Update([&](config::Config& c) -> base::Result<void> {
      c.Server = svc.URL();
      c.Token = token;
      return base::Ok();
    }));
    // A default agent script for prompts that name none.
    script("hello", {sessionLine("sess-hello"), textLine("Hello."), resultLine("Said hello.")});
  }

  void TearDown() override { svc.Stop(); }

  // --- agent scripts: the first word of a task's prompt names its script.
  void script(const std::string& name, const std::vector<json>& steps) {
    // dump() without an indent escapes line breaks inside strings, so each step stays on one line
    // of the .jsonl file.
    std::string text;
    for (auto& s : steps) text += s.dump() + "\n";
    ASSERT_TRUE(base::fs::WriteFile(scripts + "/" + name + ".jsonl", text));
  }
  static json sessionLine(const std::string& id) {
    return {{"print", {{"type", "system"}, {"subtype", "init"}, {"session_id", id}}}};
  }
  static json textLine(const std::string& text, const std::string& session = "") {
    json line = {{"type", "assistant"},
                 {"message", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}},
                 {"parent_tool_use_id", nullptr}};
    if (!session.empty()) line["session_id"] = session;
    return {{"print", line}};
  }
  static json toolLine(const std::string& id, const std::string& name, const json& input) {
    return {{"print",
             {{"type", "assistant"},
              {"message",
               {{"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}}}};
  }
  static json resultLine(const std::string& result, bool error = false) {
    return {{"print",
             {{"type", "result"},
              {"subtype", error ? "error_during_execution" : "success"},
              {"is_error", error},
              {"result", result}}}};
  }
  static json writeFile(const std::string& path, const std::string& content) {
    return {{"write_file", {{"path", path}, {"content", content}}}};
  }

  // --- repositories
  static void sh(const std::string& dir, const std::string& cmd) {
    // dir is put between single quotes: spaces in it are fine, a single quote is not.
    std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
  std::string repo(const std::string& name) {
    std::string dir = root + "/" + name;
    EXPECT_TRUE(base::fs::MakeDirs(dir));
    // The identity is set in the repository itself, as the fixture's global configuration names no
    // user for the commit.
    sh(dir,
       "git init -q && git config user.name Tester && git config user.email t@example.com && "
       "echo hi > README && git add README && git commit -qm first");
    return dir;
  }
  config::Folder allow(const std::string& path, const std::string& name = "") {
    auto f = store->AddFolder(path, name);
    EXPECT_TRUE(f) << (f ? "" : f.error().Text());
    return f ? *f : config::Folder{};
  }

  // --- tasks
  int64_t enqueue(api::Task t) { return svc.Enqueue(token, std::move(t)); }
  api::Outcome outcome(int64_t id, base::Duration limit = 20s) {
    auto o = svc.WaitOutcome(id, limit);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // timeout the test goes on with a default Outcome.
    EXPECT_TRUE(o) << "no outcome for task " << id;
    return o.value_or(api::Outcome{});
  }
  std::vector<api::Event> events(int64_t id) {
    auto t = svc.Task(id);
    return t ? t->events : std::vector<api::Event>{};
  }
  static bool hasEvent(const std::vector<api::Event>& evs, const std::string& kind, const std::string& body) {
    for (auto& e : evs) {
      if (e.Kind == kind && e.Body == body) return true;
    }
    return false;
  }
  // How many times the agent was started for a task (login checks not counted).
  size_t agentRuns() {
    auto text = base::fs::ReadFile(agentLog);
    if (!text) return 0;
    size_t n = 0;
    for (auto& line : base::Split(*text, '\n')) {
      // With exceptions off, a blank or half-written line parses to a discarded value, which is
      // not an object and so is skipped.
      auto j = json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("argv")) continue;
      // An argv of claude, -p, hi adds 1; one without -p adds 0.
      for (auto& a : j["argv"]) n += a == "-p";
    }
    return n;
  }
  // Requests the service saw whose path matches the end given.
  size_t requests(const std::string& method, const std::string& pathEnd) {
    size_t n = 0;
    for (auto& r : svc.Requests()) n += r.method == method && base::EndsWith(r.path, pathEnd);
    return n;
  }

  // Runs the loop on a thread until stopped.
  struct Running {
    // Empty until Run has returned; read it after stop() or once ended is closed.
    std::optional<base::Result<void>> result;
    base::CancelFunc cancel;
    std::jthread thread;
    base::Signal ended;
    void stop() {
      // Cancel has to precede the join, or the join would wait for a loop nobody told to end. The
      // joinable check lets the destructor call this again after a test has.
      cancel();
      if (thread.joinable()) thread.join();
    }
    // ended is declared after thread and so destroyed before it; the thread must be joined here,
    // before any member goes.
    ~Running() { stop(); }
  };
  // r is captured by reference and must outlive the returned Running.
  std::unique_ptr<Running> start(Runner& r) {
    auto run = std::make_unique<Running>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    run->cancel = cancel;
    // Points at the heap object, so it stays valid when the unique_ptr moves to the caller.
    Running* p = run.get();
    run->thread = std::jthread([p, &r, ctx = ctx] {
      // Stored before ended closes, so whoever waits on ended finds the result set.
      p->result = r.Run(ctx);
      p->ended.Close();
    });
    return run;
  }
};

}  // namespace ovrin::runner::testing
