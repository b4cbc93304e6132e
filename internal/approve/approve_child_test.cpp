// The `approve-mcp` role as Claude Code meets it: the real executable as a
// child process, speaking MCP over pipes, against the development service.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/approve/approve.h"
#include "internal/approve/mcp_peer_testing.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "tools/devservice/devservice.h"

namespace ovrin::approve {
namespace {

using namespace std::chrono_literals;
using testing::DenyText;
using testing::McpPeer;

// A task at the development service and the role started for it.
struct Role {
  devservice::Service svc;
  std::unique_ptr<base::proc::Process> proc;
  std::optional<McpPeer> peer;

  Role() {
#ifndef OVRIN_RUNNER_EXE
    GTEST_SKIP() << "the ovrin-runner executable is not part of this build";
#else
    EXPECT_TRUE(svc.Start());
    std::string runner = svc.AddMachine("mac");
    api::Task t;
    t.Prompt = "fix it";
    svc.Enqueue(runner, t);
    auto task = api::Client(svc.URL(), runner).Claim(base::Context::Background());
    EXPECT_TRUE(task && *task);
    std::vector<std::string> env;
    for (auto& e : base::proc::Environ()) {
      if (!base::StartsWith(e, "OVRIN_")) env.push_back(e);
    }
    env.push_back("OVRIN_SERVER=" + svc.URL());
    env.push_back("OVRIN_TASK_TOKEN=" + (task && *task ? (*task)->Token : ""));
    env.push_back("OVRIN_APPROVE_POLL_MS=20");
    base::proc::Spec spec;
    spec.path = OVRIN_RUNNER_EXE;
    spec.args = {"approve-mcp"};
    spec.env = env;
    spec.stdinMode = base::proc::In::Pipe;
    spec.stdoutMode = base::proc::Out::Pipe;
    spec.stderrMode = base::proc::Out::Tail;
    auto p = base::proc::Process::Start(spec);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    if (!p) return;
    proc = std::move(*p);
    peer.emplace(::dup(proc->StdinFd()), proc->StdoutFd());
    proc->CloseStdin();
#endif
  }
  ~Role() { EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n"); }

  bool Ready() const { return proc && peer; }
  // Ends the role's input and waits for it to exit; its exit status.
  base::proc::Exit Close() {
    peer->Close();
    auto exit = proc->Wait(10s);
    if (!exit) {
      ADD_FAILURE() << "approve-mcp did not exit";
      return {.code = -1};
    }
    proc->Drain(1s);
    return *exit;
  }
  std::vector<devservice::ApprovalRecord> Pending(size_t n) {
    EXPECT_TRUE(svc.WaitFor([&] { return svc.Approvals().size() >= n; }, 10s));
    return svc.Approvals();
  }
};

std::string call(std::string_view id, std::string_view tool, std::string_view input, std::string_view use) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"approve","arguments":{{"tool_name":"{}","input":{},"tool_use_id":"{}"}}}}}})",
      id, tool, input, use);
}

TEST(ApproveRole, SpeaksMcpAndAsksTheUser) {
  Role r;
  if (!r.Ready()) return;
  testing::RunExchanges(*r.peer);

  // Reading a question through 503s keeps asking for the same question.
  r.svc.InjectFault({.method = "GET", .path = "/task/approvals/\\d+", .count = 3, .status = 503});
  const std::string first = R"({"command":"make"})", second = R"({"file_path":"a.txt"})";
  r.peer->Send(call("10", "Bash", first, "toolu_" + std::string(70, 'x')));
  r.peer->Send(call(R"("11")", "Read", second, "toolu_2"));
  auto asked = r.Pending(2);
  ASSERT_EQ(asked.size(), 2u);
  std::sort(asked.begin(), asked.end(), [](auto& x, auto& y) { return x.tool < y.tool; });
  EXPECT_EQ(asked[0].key, QuestionKey("toolu_" + std::string(70, 'x'), "Bash", first));
  EXPECT_EQ(asked[0].key.substr(0, 61), "toolu_" + std::string(54, 'x') + ":");
  EXPECT_TRUE(r.svc.WaitFor(
      [&] {
        int faults = 0;
        for (auto& q : r.svc.Requests()) faults += q.status == 503;
        return faults >= 3;
      },
      10s));

  ASSERT_TRUE(r.svc.AnswerApproval(asked[1].id, true));
  auto line = r.peer->Next();
  ASSERT_TRUE(line);
  EXPECT_EQ(r.peer->Decision(*line, R"("11")"), R"({"behavior":"allow","updatedInput":)" + second + "}");
  ASSERT_TRUE(r.svc.AnswerApproval(asked[0].id, false));
  line = r.peer->Next();
  ASSERT_TRUE(line);
  EXPECT_EQ(r.peer->Decision(*line, "10"), DenyText(kUserDenied));

  for (auto& q : r.svc.Requests()) {
    if (q.method == "GET") {
      EXPECT_TRUE(q.path.ends_with("/" + std::to_string(asked[0].id)) ||
                  q.path.ends_with("/" + std::to_string(asked[1].id)))
          << q.path;
    }
  }
  EXPECT_TRUE(r.Close().Ok()) << r.proc->Stderr();
}

TEST(ApproveRole, ARefusedQuestionIsADenyDecision) {
  Role r;
  if (!r.Ready()) return;
  r.svc.InjectFault({.method = "POST",
                     .path = "/task/approvals",
                     .count = 1,
                     .status = 403,
                     .body = R"({"message":"this task cannot ask any more"})"});
  r.peer->Send(call("1", "Bash", "{}", "t"));
  auto line = r.peer->Next();
  ASSERT_TRUE(line);
  EXPECT_EQ(r.peer->Decision(*line, "1"), DenyText("Permission could not be asked for: this task cannot ask any more"));
  EXPECT_TRUE(r.Close().Ok());
}

// Closing the input, or an interrupt, stops a waiting question: its deny
// answer is written before the process exits with status 0.
TEST(ApproveRole, TheEndStopsAWaitingQuestionBeforeExit) {
  for (int sig : {0, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == 0 ? "input closed" : strsignal(sig));
    Role r;
    if (!r.Ready()) return;
    r.peer->Send(call("1", "Bash", R"({"command":"ls"})", "t"));
    r.Pending(1);
    if (sig != 0) {
      // With the input still open: the interrupt alone ends the role.
      r.proc->SignalGroup(sig);
      auto exit = r.proc->Wait(10s);
      ASSERT_TRUE(exit) << "approve-mcp did not exit on the interrupt";
      EXPECT_TRUE(exit->Ok()) << exit->Text();
    }
    EXPECT_TRUE(r.Close().Ok()) << r.proc->Stderr();
    auto line = r.peer->Next(1s);
    ASSERT_TRUE(line) << "no answer before exit";
    EXPECT_EQ(r.peer->Decision(*line, "1"), DenyText(kStopped));
  }
}

// What a strict JSON reader refuses is still asked (lone surrogates as Node
// writes them, bytes that are not UTF-8, numbers beyond a double), and a call
// that cannot be read at all is denied with the reason: Claude Code, whose
// tool time-out is off, would otherwise wait for ever.
TEST(ApproveRole, AnswersEveryToolCall) {
  Role r;
  if (!r.Ready()) return;
  // Node's order: the id comes last.
  auto nodeCall = [](std::string_view id, std::string_view input) {
    return fmt::format(
        R"({{"method":"tools/call","params":{{"name":"approve","arguments":{{"tool_name":"Bash","input":{},"tool_use_id":"n{}"}}}},"jsonrpc":"2.0","id":{}}})",
        input, id, id);
  };
  const std::string cut = call("4", "Bash", R"({"command":"ls -la"})", "t4").substr(0, 90);
  const std::string tab = nodeCall("5", "{\"command\":\"a\tb\"}");
  const std::string huge = nodeCall("6", R"({"data":")" + std::string(65u << 20, 'x') + R"("})");
  struct Case {
    std::string line;
    std::string id;
    std::string asked;  // the input as the question carries it; empty: denied unread with `denied`
    std::string denied;
  } cases[] = {
      {call("1", "Bash", R"({"command":"echo \ud83d"})", "t1"), "1", R"({"command":"echo \ud83d"})", ""},
      {call("2", "Bash", "{\"command\":\"echo \xff\xfe\"}", "t2"), "2",
       "{\"command\":\"echo \xef\xbf\xbd\xef\xbf\xbd\"}", ""},
      {call("3", "Bash", R"({"n":1e400,"m":-1e-999})", "t\\ud800"), "3", R"({"n":1e400,"m":-1e-999})", ""},
      {cut, "4", "", fmt::format("the text ends early at byte {}", cut.size())},
      {tab, "5", "", fmt::format("a control character in a text at byte {}", tab.find('\t'))},
      {huge, "6", "", "it is longer than 64 MiB"},
  };
  for (auto& c : cases) r.peer->Send(c.line);

  std::map<std::string, std::string> answers;  // id -> decision
  auto collect = [&](size_t n) {
    while (answers.size() < n) {
      auto line = r.peer->Next(20s);
      if (!line) return false;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << *line;
      if (j.is_discarded()) return false;
      std::string id = j["id"].dump();
      answers[id] = r.peer->Decision(*line, id);
    }
    return true;
  };
  // The unreadable ones are denied at once; the others wait for the user.
  ASSERT_TRUE(collect(3));
  auto asked = r.Pending(3);
  ASSERT_EQ(asked.size(), 3u);
  for (auto& q : asked) ASSERT_TRUE(r.svc.AnswerApproval(q.id, true));
  ASSERT_TRUE(collect(6));

  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The answer carries the id as the request wrote it.
    std::string id = nlohmann::json::parse(c.id).dump();
    ASSERT_TRUE(answers.count(id));
    if (c.asked.empty()) {
      EXPECT_EQ(answers[id], DenyText(std::string(kUnreadable) + c.denied + "."));
      continue;
    }
    auto q = std::find_if(asked.begin(), asked.end(), [&](auto& a) { return a.input == c.asked; });
    EXPECT_NE(q, asked.end()) << c.asked;
    EXPECT_EQ(answers[id], R"({"behavior":"allow","updatedInput":)" + c.asked + "}");
  }
  EXPECT_TRUE(r.Close().Ok()) << r.proc->Stderr();
}

}  // namespace
}  // namespace ovrin::approve
