// Secrets never travel. A runner token, a printer's access code, a password in
// the server's address, task tokens, a GitHub token and a tool's input are
// planted wherever they can live; the paths that build texts from files,
// answers, addresses and agent output are made to fail; and no log line, no
// event and no text sent to the service holds any of them.
#include <csignal>

#include "internal/api/api.h"
#include "internal/base/log.h"
#include "testing/emulated_testing.h"
#include "testing/lines_testing.h"
#include "testing/log_testing.h"
#include "testing/runner_e2e_testing.h"

namespace ovrin::runner::testing {
namespace {

// Every planted secret but the service's own runner token holds this mark.
constexpr std::string_view kMark = "SECRET";

class SecretsE2E : public RunnerE2E {
 protected:
  void SetUp() override {
    RunnerE2E::SetUp();
    logs_.emplace();
  }
  void TearDown() override {
    logs_.reset();
    RunnerE2E::TearDown();
  }

  std::vector<std::string> logged() { return logs_->lines(); }
  bool loggedLine(std::string_view part) {
    for (const auto& l : logged()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Fails for every text that holds the mark or one of the secrets.
  void expectClean(const std::string& where, const std::vector<std::string>& texts,
                   const std::vector<std::string>& secrets = {}) {
    for (const auto& text : texts) {
      EXPECT_EQ(text.find(kMark), std::string::npos) << where << ": " << text;
      for (const auto& s : secrets)
        EXPECT_EQ(text.find(s), std::string::npos) << where << " shows " << s << ": " << text;
    }
  }

  // What the service was sent, other than the permission questions (whose
  // input is the question itself): bodies, events and outcomes.
  std::vector<std::string> sentTexts() {
    std::vector<std::string> texts;
    for (const auto& r : svc.Requests()) {
      if (!base::EndsWith(r.path, "/task/approvals")) texts.push_back(r.method + " " + r.path + " " + r.body);
    }
    for (const auto& t : svc.Tasks()) {
      for (const auto& e : t.events) texts.push_back(e.Body);
      if (t.outcome) texts.insert(texts.end(), {t.outcome->Result, t.outcome->Error, t.outcome->Diff});
    }
    return texts;
  }

  std::string runnerExe() const { return OVRIN_RUNNER_BIN; }

 private:
  std::optional<test::Logs> logs_;  // from the end of the fixture's set-up
};

// Reads a child's output line by line, at most until limit passes.
struct Lines {
  explicit Lines(base::proc::Process& p) : reader(p.StdoutFd()) {}
  test::LineReader reader;
  std::vector<std::string> seen;

  // Reads until a line holds part; false at the end of output or the limit.
  bool until(std::string_view part, base::Duration limit = 20s) {
    auto end = base::Clock::now() + limit;
    while (auto line = reader.Next(end - base::Clock::now())) {
      seen.push_back(*line);
      if (line->find(part) != std::string::npos) return true;
    }
    if (auto partial = reader.TakeRest(); !partial.empty()) seen.push_back(partial);
    return false;
  }
};

// The application role, as the user starts it, with configurations that do
// not decode and a server address it cannot reach. Its log says where the
// file is broken and that the service is away, and nothing of what it holds.
TEST_F(SecretsE2E, TheApplicationLogShowsNoSecretOfItsConfiguration) {
  std::string closed;
  {
    devservice::Service gone;
    ASSERT_TRUE(gone.Start());
    closed = gone.URL().substr(7);  // host:port where nothing listens any more
  }
  const std::string printer = R"({"name": "P1", "host": "127.0.0.1", "serial": "S1", "access_code": ")";
  struct Case {
    std::string name, file, want;
  };
  const Case cases[] = {
      {"token cut short", R"({"server": "https://ovrin.app", "token": "SECRET-cfg-1)",
       "config.json is not readable: line 1, column 55: invalid string: missing closing quote"},
      {"control character in the token", "{\n\"token\": \"SECRET-cfg-1\x01\"}",
       "config.json is not readable: line 2, column 23: invalid string: control character U+0001"},
      {"access code cut short", R"({"token": "SECRET-cfg-1", "printers": [)" + printer + "SECRET-code-2",
       "config.json is not readable: line 1, column "},
      {"raw byte in the access code", R"({"printers": [)" + printer + "SECRET-code-2\xff\"}]}",
       "config.json is not readable: line 1, column 96: invalid string: ill-formed UTF-8 byte"},
      {"password in an unreachable server's address",
       R"({"server": "http://ann:SECRET-pw-3@)" + closed + R"(", "token": "SECRET-cfg-1", "printers": [)" + printer +
           R"(SECRET-code-2"}]})",
       "\"http://***@" + closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::WriteFile(home + "/config.json", c.file));
    base::proc::Spec spec;
    spec.path = "/bin/sh";
    spec.args = {"-c", "exec \"$0\" --headless 2>&1", runnerExe()};
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + userHome, "OVRIN_RUNNER_HOME=" + home, "SHELL="};
    for (auto& e : test::EmulatorEnv()) spec.env->push_back(e);
    spec.stdoutMode = base::proc::Out::Pipe;
    auto p = base::proc::Process::Start(spec);
    ASSERT_TRUE(p) << p.error().Text();
    Lines out{**p};
    EXPECT_TRUE(out.until(c.want)) << base::Join(out.seen, "\n");
    (*p)->SignalGroup(SIGTERM);
    out.until("\x01never");  // to the end of its output
    auto exit = (*p)->Wait(20s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->Ok()) << exit->Text();
    expectClean("the log", out.seen);
  }
}

// The runner at work while the service refuses and the agent talks: the
// service's messages echo the tokens, the agent prints every secret it can
// get hold of, and git's credential helper is handed a GitHub token.
TEST_F(SecretsE2E, ServiceAnswersAndAgentOutputCarryNoSecret) {
  const std::string code = "SECRET-code-4", shareToken = "SECRET-task-5", leakToken = "SECRET-task-6",
                    github = "ghs_SECRET-gh-7";
  const std::vector<std::string> secrets = {token, code, shareToken, leakToken, github};
  ASSERT_TRUE(store->AddPrinter("P1", "127.0.0.1", "S1", code, "", ""));
  svc.SetGitHubToken(github, std::chrono::hours(1));
  auto fault = [&](std::string path, int status, std::string message) {
    svc.InjectFault({.method = "",
                     .path = std::move(path),
                     .count = 1,
                     .status = status,
                     .body = json{{"message", std::move(message)}}.dump()});
  };
  fault("/tasks/claim", 500, "no runner holds the token " + token);
  fault("/devices", 500, "the printer refused the code " + code);

  script("share", {textLine("socket {{env:OVRIN_GITHUB_SOCK}}"), json{{"sleep_ms", 20000}}});
  const std::string everything = "task " + leakToken + ", runner " + token + ", code " + code + ", GitHub " + github;
  // The first batch of progress is the one refused; what matters comes after.
  script("leak",
         {sessionLine("sess-leak"), textLine("Warming up."), json{{"sleep_ms", 300}}, textLine("I hold " + everything),
          toolLine("t1", "Bash", {{"command", "git push https://x-access-token:" + github + "@github.com/acme/w"}}),
          resultLine("Done with " + everything)});

  Runner runner(*store, test::FastRunner());
  auto run = start(runner);

  // The first task shares GitHub access; the helper, as git runs it, asks
  // its bridge for a token.
  int64_t share = enqueue(api::Task{.Prompt = "share", .Token = shareToken, .GitHubOwners = {"acme"}});
  std::string socket;
  ASSERT_TRUE(svc.WaitFor(
      [&] {
        for (const auto& e : events(share)) {
          if (base::StartsWith(e.Body, "socket /")) socket = e.Body.substr(7);
        }
        return !socket.empty();
      },
      20s));
  base::proc::Spec helper;
  helper.path = runnerExe();
  helper.args = {"git-credential", "get"};
  helper.env = {"PATH=/usr/bin:/bin", "OVRIN_GITHUB_SOCK=" + socket};
  helper.stdinMode = base::proc::In::Text;
  helper.stdinText = "protocol=https\nhost=github.com\npath=acme/w.git\n\n";
  helper.stdoutMode = base::proc::Out::Capture;
  helper.stderrMode = base::proc::Out::Capture;
  auto got = base::proc::Run(base::Context::Background(), helper, 30s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(got->out.find("password=" + github + "\n"), std::string::npos) << got->out;
  expectClean("the helper's errors", {got->err}, secrets);
  ASSERT_TRUE(svc.RequestStop(share));
  EXPECT_EQ(outcome(share).Status, "cancelled");

  // The second task's agent tells everything while its progress and its
  // outcome are refused once, with messages that repeat its token.
  fault("/tasks/\\d+/progress", 422, "events for " + leakToken + " refused");
  fault("/tasks/\\d+/finish", 500, "no outcome for " + leakToken + " now");
  int64_t leak = enqueue(api::Task{.Prompt = "leak", .Token = leakToken});
  auto done = outcome(leak);
  EXPECT_EQ(done.Status, "succeeded") << done.Error;
  EXPECT_EQ(done.Result, "Done with task ***, runner ***, code ***, GitHub ***");
  EXPECT_TRUE(hasEvent(events(leak), "tool", "Bash: git push https://***@github.com/acme/w"));
  run->stop();

  // Each failure path ran, and said what it had to say without the secret.
  EXPECT_TRUE(loggedLine("Ovrin could not be reached: no runner holds the token ***"));
  EXPECT_TRUE(loggedLine("the printers could not be reported: the printer refused the code ***"));
  EXPECT_TRUE(loggedLine("some progress was refused: events for *** refused"));
  EXPECT_TRUE(loggedLine("the result could not be sent: no outcome for *** now"));
  expectClean("the log", logged(), secrets);
  expectClean("what the service was sent", sentTexts(), secrets);
}

// The approve-mcp role, as Claude Code runs it: its token and the tool's
// input stay out of its answers and its log, also when the service refuses
// the question and when a request cannot be read.
TEST_F(SecretsE2E, ApprovalInputAndTheTaskTokenStayOutOfAnswersAndTheLog) {
  const std::string taskToken = "SECRET-task-8";
  int64_t id = enqueue(api::Task{.Prompt = "hello", .Token = taskToken});
  auto claimed = api::Client(svc.URL(), token).Claim(base::Context::Background());
  ASSERT_TRUE(claimed && *claimed && (*claimed)->ID == id);
  svc.InjectFault({.method = "POST",
                   .path = "/task/approvals",
                   .count = 1,
                   .status = 422,
                   .body = json{{"message", "no question with the token " + taskToken}}.dump()});

  base::proc::Spec spec;
  spec.path = runnerExe();
  spec.args = {"approve-mcp"};
  spec.env = {"PATH=/usr/bin:/bin", "OVRIN_SERVER=" + svc.URL(), "OVRIN_TASK_TOKEN=" + taskToken,
              "OVRIN_APPROVE_POLL_MS=10"};
  spec.stdinMode = base::proc::In::Pipe;
  spec.stdoutMode = base::proc::Out::Pipe;
  spec.stderrMode = base::proc::Out::Capture;
  auto p = base::proc::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().Text();
  auto send = [&](const std::string& line) { ASSERT_TRUE(base::proc::WriteAll((*p)->StdinFd(), line + "\n")); };
  Lines out{**p};
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(out.until(R"("id":1)"));

  // Refused by the service with a message that repeats the token.
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"approve","arguments":)"
       R"({"tool_name":"Bash","tool_use_id":"toolu_2","input":{"command":"deploy","password":"SECRET-input-9"}}}})");
  ASSERT_TRUE(out.until(R"("id":2)"));
  EXPECT_NE(out.seen.back().find("Permission could not be asked for: no question with the token ***"),
            std::string::npos)
      << out.seen.back();
  // Cut short in its input: however it is answered, the input is not quoted.
  send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"approve","arguments":)"
       R"({"tool_name":"Bash","tool_use_id":"toolu_3","input":{"password":"SECRET-input-10)");
  send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  ASSERT_TRUE(out.until(R"("id":4)"));

  (*p)->CloseStdin();
  auto exit = (*p)->Wait(20s);
  ASSERT_TRUE(exit);
  (*p)->Drain(5s);
  expectClean("approve-mcp's answers", out.seen, {taskToken});
  expectClean("approve-mcp's log", {(*p)->Stderr()}, {taskToken});
  for (const auto& q : svc.Approvals()) EXPECT_EQ(q.task, id);
}

}  // namespace
}  // namespace ovrin::runner::testing
