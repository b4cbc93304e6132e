// bench_claim_latency [tasks]: how long a claimed scratch task takes to get
// its agent going. The runner loop runs in-process against the in-process
// development service, with the product's task path and only the loop's
// waits shortened; the agent is the scripted fake agent behind a tiny static
// stand-in that stamps its own start. One task at a time is queued and
// worked to its outcome; for each, the latency is the time from the
// service's claim answer (stamped as the answer is written) to the stamp the
// agent process takes as the first thing it does (a few tenths of a
// millisecond after its exec). Prints the median and the 90th percentile
// against the goal of 20 ms, for each agent: for OpenCode the start counted
// is that of its conversation ("acp"), after the version and settings
// commands the adapter runs first; for Codex that of its application server
// in the task's folder, not the one its login check starts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/runner/runner.h"
#include "testing/temp_dir_testing.h"
#include "tools/devservice/devservice.h"

using namespace ovrin;
using namespace std::chrono_literals;

namespace {

constexpr double kGoalMs = 20.0;
constexpr int kWarmup = 5;

int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The temp folder of the run, removed at the end however main leaves.
std::optional<test::TempDir> root;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_claim_latency: %s\n", why.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = argc > 1 ? std::atoi(argv[1]) : 200;
  if (tasks < 1) fail("usage: bench_claim_latency [tasks]");

  root.emplace("ovrin-bench-claim-");
  const std::string home = root->path + "/config", userHome = root->path + "/home", bin = root->path + "/bin",
                    scripts = root->path + "/scripts", stamps = root->path + "/stamps";
  for (auto& d : {home, userHome, bin, scripts}) {
    if (!base::fs::MakeDirs(d)) fail("cannot make " + d);
  }
  if (::symlink(OVRIN_AGENT_STAMP, (bin + "/claude").c_str()) != 0) fail("cannot install the agent");
  ::setenv("HOME", userHome.c_str(), 1);
  ::setenv("OVRIN_RUNNER_HOME", home.c_str(), 1);
  ::setenv("PATH", (bin + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  ::setenv("FAKEAGENT_SCRIPTS", scripts.c_str(), 1);
  ::setenv("STAMP_LOG", stamps.c_str(), 1);
  ::unsetenv("FAKEAGENT_LOG");
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("OVRIN_SERVER");
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", (root->path + "/gitconfig").c_str(), 1);
  const std::string script =
      R"({"print": {"type": "system", "subtype": "init", "session_id": "sess-bench"}})"
      "\n"
      R"({"print": {"type": "assistant", "message": {"content": [{"type": "text", "text": "Hello."}]}, "parent_tool_use_id": null}})"
      "\n"
      R"({"print": {"type": "result", "subtype": "success", "is_error": false, "result": "Said hello."}})"
      "\n";
  if (!base::fs::WriteFile(scripts + "/hello.jsonl", script)) fail("cannot write the agent's script");
  // OpenCode: its version and settings commands, then its ACP conversation.
  if (::symlink(OVRIN_AGENT_STAMP, (bin + "/opencode").c_str()) != 0) fail("cannot install the agent");
  const std::string answers = root->path + "/answers.json", acp = root->path + "/acp.jsonl";
  if (!base::fs::WriteFile(answers,
                           R"({"--version": {"out": "2.0.0\n"}, "api --standalone GET /api/config": {"out": "[]"}})") ||
      !base::fs::WriteFile(
          acp,
          R"({"expect": {"method": "initialize"}})"
          "\n"
          R"({"print": {"jsonrpc": "2.0", "id": 1, "result": {"agentCapabilities": {}}}})"
          "\n"
          R"({"expect": {"method": "session/new"}})"
          "\n"
          R"({"print": {"jsonrpc": "2.0", "id": 2, "result": {"sessionId": "ses_bench"}}})"
          "\n"
          R"({"expect": {"method": "session/prompt"}})"
          "\n"
          R"({"print": {"jsonrpc": "2.0", "method": "session/update", "params": {"update": {"sessionUpdate": "agent_message_chunk", "messageId": "m", "content": {"text": "Hello."}}}}})"
          "\n"
          R"({"print": {"jsonrpc": "2.0", "id": 3, "result": {"stopReason": "end_turn"}}})"
          "\n")) {
    fail("cannot write OpenCode's script");
  }
  ::setenv("FAKEAGENT_ANSWERS", answers.c_str(), 1);
  ::setenv("FAKEAGENT_SCRIPT", acp.c_str(), 1);
  // Pi: its extension ready, the state question, the prompt, one message.
  if (::symlink(OVRIN_AGENT_STAMP, (bin + "/pi").c_str()) != 0) fail("cannot install the agent");
  const std::string rpc = root->path + "/rpc.jsonl";
  if (!base::fs::WriteFile(
          rpc,
          R"({"print": {"type": "extension_ui_request", "id": "s1", "method": "setStatus", "statusKey": "ovrin-runner", "statusText": "asking"}})"
          "\n"
          R"({"expect": {"type": "get_state"}})"
          "\n"
          R"({"print": {"id": "state", "type": "response", "command": "get_state", "success": true, "data": {"sessionId": "sess-bench"}}})"
          "\n"
          R"({"expect": {"type": "prompt"}})"
          "\n"
          R"({"print": {"id": "prompt", "type": "response", "command": "prompt", "success": true, "data": {"disposition": "started"}}})"
          "\n"
          R"({"print": {"type": "message_end", "message": {"role": "assistant", "content": [{"type": "text", "text": "Hello."}], "stopReason": "stop"}}})"
          "\n"
          R"({"print": {"type": "agent_settled", "aborted": false}})"
          "\n")) {
    fail("cannot write Pi's script");
  }
  ::setenv("STAMP_PI_SCRIPT", rpc.c_str(), 1);
  // Codex: its application server's greeting, thread, turn and one message.
  if (::symlink(OVRIN_AGENT_STAMP, (bin + "/codex").c_str()) != 0) fail("cannot install the agent");
  const std::string appServer = root->path + "/app-server.jsonl";
  if (!base::fs::WriteFile(
          appServer,
          R"({"expect": {"method": "initialize"}})"
          "\n"
          R"({"expect": {"method": "initialized"}})"
          "\n"
          R"({"print": {"id": 1, "result": {}}})"
          "\n"
          R"({"expect": {"id": 3, "method": "thread/start"}})"
          "\n"
          R"({"print": {"id": 3, "result": {"thread": {"id": "th-bench"}}}})"
          "\n"
          R"({"expect": {"id": 4, "method": "turn/start"}})"
          "\n"
          R"({"print": {"id": 4, "result": {"turn": {"id": "tu-bench"}}}})"
          "\n"
          R"({"print": {"method": "item/completed", "params": {"threadId": "th-bench", "item": {"type": "agentMessage", "id": "m", "text": "Hello."}}}})"
          "\n"
          R"({"print": {"method": "turn/completed", "params": {"threadId": "th-bench", "turn": {"id": "tu-bench", "status": "completed"}}}})"
          "\n")) {
    fail("cannot write Codex's script");
  }
  ::setenv("STAMP_CODEX_SCRIPT", appServer.c_str(), 1);
  ::setenv("STAMP_TASKS", home.c_str(), 1);

  std::vector<std::string> logged;  // the runner's log, shown when something goes wrong
  base::Mutex logMu;
  base::SetLogSink([&](std::string_view line) {
    base::MutexLock l(logMu);
    logged.emplace_back(line);
  });

  // The service stamps each claim answer that hands out a task just before
  // writing it.
  base::Mutex claimMu;
  std::vector<int64_t> claimed;
  devservice::Options opt;
  opt.log = [&](std::string_view line) {
    if (!base::StartsWith(line, "POST /api/v1/runner/tasks/claim 200 ")) return;
    int64_t at = monotonicNs();
    base::MutexLock l(claimMu);
    claimed.push_back(at);
  };
  devservice::Service svc(opt);
  if (auto r = svc.Start(); !r) fail(r.error().Text());
  std::string token = svc.AddMachine("bench machine");
  auto store = config::Store::OpenAt(home);
  if (!store) fail(store.error().Text());
  auto paired = store->Update([&](config::Config& c) -> base::Result<void> {
    c.Server = svc.URL();
    c.Token = token;
    return base::Ok();
  });
  if (!paired) fail(paired.error().Text());

  // Only the waits are shortened: the cycle (so that a queued task is claimed
  // soon), the reporter's interval and the delivery's back-off (so that a task
  // ends soon). Everything between the claim and the agent is the product's.
  runner::Timings t;
  t.cycle = 5ms;
  t.reporter.interval = 10ms;
  t.deliverUnit = 1ms;
  t.deliverMax = 5ms;
  t.devicesInterval = 1s;
  // The wait for the service's tools before OpenCode's first prompt comes
  // after the start measured; it is shortened like the loop's waits.
  t.agents.openCodePrompt = 1ms;
  runner::Runner work(*store, t);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<void>> ended;
  std::jthread loop([&, ctx = ctx] { ended = work.Run(ctx); });

  const std::vector<std::pair<std::string, std::string>> agents = {
      {"claude", "Claude Code"}, {"opencode", "OpenCode"}, {"pi", "Pi"}, {"codex", "Codex"}};
  const int total = kWarmup + tasks;
  for (int i = 0; i < total * int(agents.size()); ++i) {
    int64_t id = svc.Enqueue(token, api::Task{.Prompt = "hello", .Program = agents[size_t(i / total)].first});
    auto out = svc.WaitOutcome(id, 30s);
    if (!out || out->Status != "succeeded") {
      cancel();
      loop.join();
      base::MutexLock l(logMu);
      for (auto& line : logged) std::fprintf(stderr, "%s\n", line.c_str());
      fail(fmt::format("task {} {}", id, out ? "ended " + out->Status + ": " + out->Error : "had no outcome"));
    }
  }
  cancel();
  loop.join();
  if (ended && !*ended) fail("the runner loop failed: " + ended->error().Text());

  auto text = base::fs::ReadFile(stamps);
  if (!text) fail(text.error().Text());
  std::vector<int64_t> started, any;  // the conversations' starts; every start
  for (auto& line : base::Split(*text, '\n')) {
    int pid = 0, task = 0;
    long long ns = 0;
    if (std::sscanf(line.c_str(), "%d %lld %d", &pid, &ns, &task) != 3) continue;
    any.push_back(ns);
    if (task) started.push_back(ns);
  }
  std::sort(any.begin(), any.end());
  base::MutexLock l(claimMu);
  const size_t all = size_t(total) * agents.size();
  if (claimed.size() != all || started.size() != all) {
    fail(fmt::format("{} tasks, {} claims answered, {} agents started", all, claimed.size(), started.size()));
  }
  for (size_t a = 0; a < agents.size(); ++a) {
    std::vector<double> ms, first;
    for (size_t i = a * size_t(total) + kWarmup; i < (a + 1) * size_t(total); ++i) {
      ms.push_back(double(started[i] - claimed[i]) / 1e6);
      first.push_back(double(*std::lower_bound(any.begin(), any.end(), claimed[i]) - claimed[i]) / 1e6);
    }
    if (*std::min_element(ms.begin(), ms.end()) <= 0) fail("an agent started before its claim was answered");
    double median = percentile(ms, 0.5), p90 = percentile(ms, 0.9), firstMedian = percentile(first, 0.5);
    std::string before = firstMedian < median ? fmt::format(" (its first command: median {:.2f} ms)", firstMedian) : "";
    std::printf(
        "bench_claim_latency: %s: claim answer to agent start over %d scratch tasks: median %.2f ms, p90 %.2f ms%s; "
        "goal %.0f ms; median/goal %.3f\n",
        agents[a].second.c_str(), tasks, median, p90, before.c_str(), kGoalMs, median / kGoalMs);
  }
  return 0;
}
