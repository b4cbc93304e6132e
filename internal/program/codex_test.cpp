// The Codex adapter against scripted conversations: the fake agent plays
// Codex's application server, expecting each of the runner's messages and
// answering as Codex 0.177.3 does.
#include "internal/program/codex.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/program/fake_agent_testing.h"

namespace ovrin::program {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using testing::json;

// A script step that makes the fake agent write v as one line. The inner pair of name and value
// makes nlohmann build an object with one member.
json print(json v) { return {{"print", std::move(v)}}; }
// A script step that waits for a message from the runner. The scripts give an object to name just
// the members that matter, as opened() does with id and method, and the message as text where it
// has to match as a whole.
json expect(json v) { return {{"expect", std::move(v)}}; }

// The id that the scripted answer to the thread request carries. The run must report it as its
// session and show items of this thread alone.
const std::string kThread = "th-1";

// Codex's notification about the run's thread (or another).
json notice(const std::string& method, json params, const std::string& thread = kThread) {
  // Overwrites a threadId already in params, so callers choose the thread through the last
  // argument.
  params["threadId"] = thread;
  return print({{"method", method}, {"params", std::move(params)}});
}
// The turn id is the one that opened() hands out in its answer to turn/start.
json item(const std::string& method, json it, const std::string& thread = kThread) {
  return notice(method, {{"item", std::move(it)}, {"turnId", "tu-1"}}, thread);
}
// Each such message becomes a "text" event unless it is blank, and the last one becomes the result
// of a turn that completes.
json message(const std::string& text) {
  return item("item/completed", {{"type", "agentMessage"}, {"id", "msg"}, {"text", text}});
}
// The error is null by default, as in a turn that went well, which readTurn takes as no error.
json turnEnd(const std::string& status, json error = nullptr) {
  return notice("turn/completed", {{"turn", {{"id", "tu-1"}, {"status", status}, {"error", std::move(error)}}}});
}
// A request from Codex to the runner has both an id and a method. The id may be a number, zero
// included, or a string.
json asks(json id, const std::string& method, json params) {
  params["threadId"] = kThread;
  return print({{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}});
}
// The id must come back in the same kind as it was sent, so "r-1" is answered with a string and 0
// with a number.
json answered(json id, json result) { return expect({{"id", std::move(id)}, {"result", std::move(result)}}); }

// The greeting and, for isolated runs, the configuration read.
std::vector<json> hello() {
  // The answer to "initialize" is printed after both expectations, so the runner has to send
  // "initialized" without waiting for it; otherwise the script stands still.
  return {
      expect({{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params", {{"clientInfo", {{"name", "ovrin-runner"}, {"title", "Ovrin Runner"}, {"version", "1"}}}}}}),
      expect("{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}"),
      print({{"id", 1}, {"result", {{"userAgent", "codex"}}}})};
}
// The thread opened and the turn begun.
std::vector<json> opened(const std::string& method = "thread/start") {
  // The ids are fixed by purpose: 3 opens the thread and 4 begins the turn, even when nothing was
  // sent with id 2. The turn must carry the thread id from the answer and the prompt set in
  // request().
  return {
      expect({{"id", 3}, {"method", method}}), print({{"id", 3}, {"result", {{"thread", {{"id", kThread}}}}}}),
      expect({{"id", 4},
              {"method", "turn/start"},
              {"params", {{"threadId", kThread}, {"input", json::array({{{"type", "text"}, {"text", "do it"}}})}}}}),
      print({{"id", 4}, {"result", {{"turn", {{"id", "tu-1"}, {"status", "inProgress"}}}}}})};
}
// Puts the greeting and the opened thread before the steps of a case, so that cases list just what
// happens during the turn.
std::vector<json> conversationOf(std::vector<json> middle) {
  auto steps = hello();
  for (auto& s : opened()) steps.push_back(s);
  for (auto& s : middle) steps.push_back(s);
  return steps;
}

// One call of Ask as the runner made it, compared member by member with what a case expects.
struct Asked {
  std::string id, label, input;
  bool operator==(const Asked&) const = default;
};
// GoogleTest finds this by argument-dependent lookup to print a failed comparison, so it has to
// stay in the namespace of Asked.
void PrintTo(const Asked& a, std::ostream* os) { *os << "{" << a.id << ", " << a.label << ", " << a.input << "}"; }

// Runs the adapter against a scripted agent and records what comes out. request() writes the
// script and builds the Request, run() carries it out and fills sessions_, events_ and asked_, and
// the tests compare these afterwards.
class CodexRun : public ::testing::Test {
 protected:
  Request request(const std::vector<json>& steps) {
    Request r;
    r.Binary = testing::fakeAgent();
    r.Dir = dir_.path;
    r.Private = dir_.path;
    r.Prompt = "do it";
    r.Context = "be careful";
    r.MCPURL = "http://127.0.0.1:9/mcp/7";
    r.Token = "task-token";
    // Short waits, so that cases in which the agent has to be killed end quickly.
    r.Timings.grace = r.Timings.drain = r.Timings.exitWait = 300ms;
    // The agent learns its script through the environment. Each call uses the same file name in
    // the test's folder, so a request should be run before the next one is built.
    r.Env = {"FAKEAGENT_SCRIPT=" + testing::writeScript(dir_ / "script.jsonl", steps)};
    // Captures the fixture, so the Request must not outlive it. The answer is taken from allow_ at
    // the moment of the question, and a refusal comes with the reason "No.".
    r.Ask = [this](const base::Context&, const std::string& id, const std::string& label, const std::string& input) {
      base::MutexLock l(mu_);
      asked_.push_back({id, label, input});
      return std::pair<bool, std::string>(allow_, allow_ ? "" : "No.");
    };
    return r;
  }

  // Clears the records first, because a test runs many cases on one fixture and each must see its
  // own events alone.
  Outcome run(const Request& req, const base::Context& ctx = base::Context::Background()) {
    events_.clear();
    sessions_.clear();
    {
      base::MutexLock l(mu_);
      asked_.clear();
    }
    // A conversation the adapter gets wrong waits for a message that never
    // comes: it fails at this limit instead of hanging.
    auto [limited, cancel] = base::WithTimeout(ctx, 20s);
    // Sessions and events are collected in the order of the callbacks, without the lock that Ask
    // takes.
    return runCodex(
        limited, req, [this](const std::string& s) { sessions_.push_back(s); },
        [this](const Event& e) { events_.push_back(e); });
  }

  void setAllow(bool allow) {
    base::MutexLock l(mu_);
    allow_ = allow;
  }
  // Returns a copy, so that the comparison does not hold the lock.
  std::vector<Asked> askedCopy() {
    base::MutexLock l(mu_);
    return asked_;
  }

  // Reduces events to kind and body, which is enough for most cases; pictures are checked in a
  // test of their own.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events_) out.emplace_back(e.Kind, e.Body);
    return out;
  }

  TempDir dir_;
  // Guards the two members that Ask touches, since a question may be answered on another thread
  // than the test's.
  base::Mutex mu_;
  // What Ask replies; set through setAllow before a run.
  bool allow_ OVRIN_GUARDED_BY(mu_) = true;
  std::vector<Asked> asked_ OVRIN_GUARDED_BY(mu_);
  // Filled by the callback during a run and read once the run has returned.
  std::vector<Event> events_;
  std::vector<std::string> sessions_;
};

using Events = std::vector<std::pair<std::string, std::string>>;

// Each case plays one turn and checks all that a run yields: error, result, session, events and
// questions.
TEST_F(CodexRun, Conversations) {
  const std::string wrapped = "/bin/bash -lc 'touch made.txt'";
  // The id call_2 is also the itemId of the approval request below, which ties the two together.
  json command = {{"type", "commandExecution"}, {"id", "call_2"}, {"command", wrapped}, {"status", "inProgress"}};
  // Carries the bookkeeping members that codexQuestion drops, a null approvalId and a wrapped
  // command, so the expected text shows each of these rules at work.
  json commandAsk = {{"kind", "command"},
                     {"turnId", "tu-1"},
                     {"itemId", "call_2"},
                     {"startedAtMs", 1},
                     {"environmentId", "local"},
                     {"reason", "needs it"},
                     {"command", wrapped},
                     {"cwd", "/w"},
                     {"commandActions", json::array()},
                     {"proposedExecpolicyAmendment", json::array({"touch"})},
                     {"availableDecisions", json::array({"accept", "cancel"})},
                     {"approvalId", nullptr}};
  // What is left of commandAsk: command, cwd and reason. They are in alphabetical order because
  // the fields pass through a std::map, and the command has lost its shell.
  const std::string shownCommand = R"({"command":"touch made.txt","cwd":"/w","reason":"needs it"})";
  // Two changes, so that a later update with just the second one can be told from the first
  // announcement: the question must show b.txt alone.
  json changes = json::array({{{"path", "a.txt"}, {"kind", {{"type", "add"}}}, {"diff", "+hi"}},
                              {{"path", "b.txt"}, {"kind", {{"type", "update"}}}, {"diff", "-x"}}});
  json edit = {{"type", "fileChange"}, {"id", "fc_1"}, {"changes", changes}, {"status", "inProgress"}};

  struct Case {
    const char* name;
    // The reply that Ask gives in this case, also where the case expects no question at all.
    bool allow;
    std::vector<json> steps;  // after the thread and turn are open
    // Items of the thread "th-sub" do not appear here, yet their changes are still recorded, so a
    // file change announced there can be asked about.
    Events events;
    // The id of a question is "codex-" and the raw JSON id of the request: 7 gives codex-7, while
    // the string "r-1" gives codex-"r-1" with its quotes. A number and a string of the same digits
    // therefore stay apart.
    std::vector<Asked> asked;
    // Empty err means that no error is expected. The result depends on how the run ended: after
    // "Half." a failed turn yields no result, while an agent that exits early leaves "Half." in
    // place.
    std::string err, result;
  };
  // In the refused command the reply holds just the decision, without the "No." from Ask. In the
  // last case the unreadable lines are skipped, and so is the error with the number 5, the id used
  // for an interrupt. The error with the string "5" is a different id and ends the run before
  // turn/completed is handled.
  std::vector<Case> cases = {
      {"an allowed command, shown unwrapped",
       true,
       {item("item/started", command), asks(0, "item/commandExecution/requestApproval", commandAsk),
        answered(0, {{"decision", "accept"}}), item("item/completed", command), message("Ran it."),
        turnEnd("completed")},
       {{"tool", "Bash: touch made.txt"}, {"text", "Ran it."}},
       {{"codex-0", "Bash", shownCommand}},
       "",
       "Ran it."},
      {"a refused command, the reason kept from Codex",
       false,
       {item("item/started", command), asks(7, "item/commandExecution/requestApproval", commandAsk),
        answered(7, {{"decision", "decline"}}), message("Could not."), turnEnd("completed")},
       {{"tool", "Bash: touch made.txt"}, {"text", "Could not."}},
       {{"codex-7", "Bash", shownCommand}},
       "",
       "Could not."},
      {"a file change asked with the changes of its item, announced on a sub-agent's thread",
       true,
       {item("item/started", edit, "th-sub"),
        notice("item/fileChange/patchUpdated", {{"itemId", "fc_1"}, {"changes", json::array({changes[1]})}}, "th-sub"),
        asks("r-1", "item/fileChange/requestApproval",
             {{"itemId", "fc_1"}, {"grantRoot", nullptr}, {"reason", "edit"}}),
        answered("r-1", {{"decision", "accept"}}), turnEnd("completed")},
       {},
       {{"codex-\"r-1\"", "Edit", json{{"changes", json::array({changes[1]})}, {"reason", "edit"}}.dump()}},
       "",
       ""},
      {"a file change of an item never announced is refused without asking",
       true,
       {asks(1, "item/fileChange/requestApproval", {{"itemId", "fc_9"}}), answered(1, {{"decision", "decline"}}),
        turnEnd("completed")},
       {},
       {},
       "",
       ""},
      {"connected tools' questions: a confirmation is asked, forms and addresses refused",
       true,
       {asks(1, "mcpServer/elicitation/request",
             {{"serverName", "docs"},
              {"mode", "form"},
              {"message", "Go on?"},
              {"requestedSchema", {{"type", "object"}, {"properties", json::object()}}}}),
        answered(1, {{"action", "accept"}, {"content", json::object()}}),
        asks(2, "mcpServer/elicitation/request", {{"mode", "url"}, {"url", "https://x.example"}}),
        answered(2, {{"action", "decline"}}),
        asks(3, "mcpServer/elicitation/request",
             {{"message", "Name?"}, {"requestedSchema", {{"properties", {{"name", {{"type", "string"}}}}}}}}),
        answered(3, {{"action", "decline"}}), asks(4, "item/tool/requestUserInput", {{"questions", json::array()}}),
        answered(4, {{"answers", json::object()}}), turnEnd("completed")},
       {},
       {{"codex-1", "connected tool",
         R"({"message":"Go on?","mode":"form","requestedSchema":{"type":"object","properties":{}},"serverName":"docs"})"}},
       "",
       ""},
      {"permissions are granted as asked for the turn",
       true,
       {asks(0, "item/permissions/requestApproval",
             {{"permissions", {{"network", {{"enabled", true}}}}}, {"reason", "fetch"}}),
        answered(0, {{"permissions", {{"network", {{"enabled", true}}}}}, {"scope", "turn"}}), turnEnd("completed")},
       {},
       {{"codex-0", "permissions", R"({"permissions":{"network":{"enabled":true}},"reason":"fetch"})"}},
       "",
       ""},
      {"an unsupported request gets an error and the run goes on",
       true,
       {asks(5, "item/somethingNew", json::object()),
        expect({{"id", 5}, {"error", {{"code", -32601}, {"message", "Not supported here"}}}}), message("Still here."),
        turnEnd("completed")},
       {{"text", "Still here."}},
       {},
       "",
       "Still here."},
      {"items: tools, searches, pictures, messages; other threads are not shown",
       true,
       {item("item/started", {{"type", "mcpToolCall"}, {"id", "m1"}, {"server", "ovrin"}, {"tool", "show_page"}}),
        item("item/completed",
             {{"type", "mcpToolCall"},
              {"id", "m1"},
              {"server", "ovrin"},
              {"tool", "show_page"},
              {"result",
               {{"content", json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}},
                                         {{"type", "text"}, {"text", "ok"}}})}}}}),
        item("item/started", {{"type", "mcpToolCall"}, {"id", "m2"}, {"server", "docs"}, {"tool", "search"}}),
        item("item/started", {{"type", "mcpToolCall"}, {"id", "m3"}}),
        item("item/started", {{"type", "webSearch"}, {"id", "w1"}, {"query", "cats"}}),
        item("item/completed", {{"type", "webSearch"}, {"id", "w1"}, {"query", "cats"}}),
        item("item/completed", {{"type", "webSearch"}, {"id", "w2"}, {"query", ""}}),
        item("item/completed", {{"type", "imageView"}, {"id", "i1"}, {"path", "shots/a.png"}}),
        item("item/started", edit),
        item("item/started", {{"type", "fileChange"}, {"id", "fc_2"}, {"changes", "not a list"}}),
        item("item/started", {{"type", "reasoning"}, {"id", "r1"}}),
        item("item/started", {{"type", "commandExecution"}, {"id", "c9"}, {"command", "ls"}}, "th-sub"),
        item("item/completed", {{"type", "agentMessage"}, {"id", "x"}, {"text", "from a sub-agent"}}, "th-sub"),
        message("First."), message("  \n"), message("Second."), turnEnd("completed")},
       {{"tool", "show_page"},
        {"image", "Picture from show_page"},
        {"tool", "docs search"},
        {"tool", "WebSearch: cats"},
        {"tool", "WebSearch"},
        {"image", "shots/a.png"},
        {"tool", "Edit: a.txt, b.txt"},
        {"tool", "Edit"},
        {"text", "First."},
        {"text", "Second."}},
       {},
       "",
       "Second."},
      {"a turn that failed",
       true,
       {message("Half."), turnEnd("failed", {{"message", "the model is gone"}})},
       {{"text", "Half."}},
       {},
       "Codex: the model is gone",
       ""},
      {"a turn that ended otherwise", true, {turnEnd("interrupted")}, {}, {}, "Codex: the work was interrupted", ""},
      {"an error answer",
       true,
       {print({{"id", 4}, {"error", {{"code", -1}, {"message", "busy"}}}})},
       {},
       {},
       "Codex: busy",
       ""},
      {"Codex ends before the turn",
       true,
       {message("Half."), {{"stderr", "panic: lost\n"}}, {{"exit", 101}}},
       {{"text", "Half."}},
       {},
       "Codex stopped early: panic: lost",
       "Half."},
      {"lines that are not messages, fields of other kinds, ids of other kinds",
       true,
       {print("not json"), print(json::array({1, 2})), print({{"method", 3}, {"params", json::object()}}),
        print({{"method", "item/completed"}, {"params", {{"threadId", kThread}, {"item", "text"}}}}),
        print({{"method", "item/completed"},
               {"params", {{"threadId", 5}, {"item", {{"type", "agentMessage"}, {"text", "x"}}}}}}),
        print({{"method", "item/completed"},
               {"params", {{"threadId", kThread}, {"item", {{"type", "agentMessage"}, {"text", json::array()}}}}}}),
        print({{"id", nullptr}, {"method", "turn/completed"}, {"params", {{"threadId", "other"}}}}),
        print({{"id", 5}, {"error", {{"code", 1}, {"message", "the interrupt's answer is not looked at"}}}}),
        print({{"id", "5"}, {"error", {{"code", 1}, {"message", "a string five is not the interrupt"}}}}),
        turnEnd("completed")},
       {},
       {},
       "Codex: a string five is not the interrupt",
       ""},
  };
  // A flood of notifications the run does not show.
  std::vector<json> flood;
  // 3000 notices of 200 characters make at least 600,000 bytes. The runner has to keep reading and
  // dropping them to reach the message and the end of the turn that follow.
  for (int i = 0; i < 3000; ++i) {
    flood.push_back(notice("item/agentMessage/delta", {{"itemId", "msg"}, {"delta", std::string(200, 'x')}}));
  }
  flood.push_back(message("Through."));
  flood.push_back(turnEnd("completed"));
  cases.push_back({"a flood of notifications", true, flood, {{"text", "Through."}}, {}, "", "Through."});

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Must come before the run, as Ask reads the value while the run is going on.
    setAllow(tc.allow);
    Outcome out = run(request(conversationOf(tc.steps)));
    // A missing error is compared as empty text, so one comparison covers both success and
    // failure.
    EXPECT_EQ(out.Err ? out.Err->Text() : "", tc.err);
    EXPECT_EQ(out.Result, tc.result);
    EXPECT_EQ(out.SessionID, kThread);
    // The session is announced exactly once per run, not again with later notices.
    EXPECT_EQ(sessions_, std::vector<std::string>{kThread});
    EXPECT_EQ(events(), tc.events);
    EXPECT_EQ(askedCopy(), tc.asked);
  }
}

// A relative path is taken from the task folder and an absolute one is kept as it is. A picture
// inside a tool's result arrives as base64 and is decoded: R0lGODlh becomes GIF89a.
TEST_F(CodexRun, PicturesComeFromTheTaskFolder) {
  Outcome out = run(request(conversationOf(
      {item("item/completed", {{"type", "imageView"}, {"id", "i1"}, {"path", "shots/a.png"}}),
       item("item/completed", {{"type", "imageView"}, {"id", "i2"}, {"path", "/abs/b.png"}}),
       item("item/completed",
            {{"type", "mcpToolCall"},
             {"id", "m"},
             {"server", "docs"},
             {"tool", "shot"},
             {"result",
              {{"content", json::array({{{"type", "image"}, {"mimeType", "image/gif"}, {"data", "R0lGODlh"}}})}}}}),
       turnEnd("completed")})));
  // The message after << is built on failure alone, so Err is not dereferenced when it is empty.
  ASSERT_FALSE(out.Err) << out.Err->Text();
  // Has to stop the test on another size, because the lines below index into events_.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].Picture->Path, dir_.path + "/shots/a.png");
  EXPECT_EQ(events_[1].Picture->Path, "/abs/b.png");
  EXPECT_EQ(events_[2].Body, "Picture from docs shot");
  EXPECT_EQ(events_[2].Picture->Data, "GIF89a");
}

// Checks the request that opens the thread in its three forms: fresh, resumed and isolated.
TEST_F(CodexRun, ThreadRequests) {
  struct Case {
    const char* name;
    bool isolated;
    std::string session;
    std::vector<json> steps;  // up to the thread request, which they expect
  };
  // The members that matter in a fresh thread: the folder and instructions from the Request, and
  // the service's own server with the token in a header. Compared as an object, without the
  // "jsonrpc" member that the exact form below spells out.
  json shared = {{"id", 3},
                 {"method", "thread/start"},
                 {"params",
                  {{"cwd", dir_.path},
                   {"approvalPolicy", "on-request"},
                   {"approvalsReviewer", "user"},
                   {"sandbox", "workspace-write"},
                   {"developerInstructions", "be careful"},
                   {"config",
                    {{"mcp_servers",
                      {{"ovrin",
                        {{"url", "http://127.0.0.1:9/mcp/7"},
                         {"http_headers", {{"Authorization", "Bearer task-token"}}},
                         {"default_tools_approval_mode", "approve"}}}}}}}}}};
  // Resuming names the old thread, while the scripted answer still gives kThread as its id.
  json resumed = {{"id", 3}, {"method", "thread/resume"}, {"params", {{"threadId", "th-old"}, {"cwd", dir_.path}}}};
  // Exactly this: no service server beside the user's, all of them off.
  json isolated = {{"jsonrpc", "2.0"},
                   {"id", 3},
                   {"method", "thread/start"},
                   {"params",
                    {{"cwd", dir_.path},
                     {"approvalPolicy", "on-request"},
                     {"approvalsReviewer", "user"},
                     {"sandbox", "workspace-write"},
                     {"developerInstructions", "be careful"},
                     {"config",
                      {{"mcp_servers", {{"a b", {{"enabled", false}}}, {"mine", {{"enabled", false}}}}},
                       {"features", {{"apps", false}, {"plugins", false}}}}}}}};
  // The isolated case first answers config/read with two servers; both names must return with
  // enabled set to false. The name "a b" is fine here because it travels as a JSON key, unlike on
  // a command line. Passing the dump makes the comparison exact, so an extra server would fail it.
  std::vector<Case> cases = {
      {"a fresh thread with the service's tools", false, "", {expect(shared)}},
      {"a resumed thread", false, "th-old", {expect(resumed)}},
      {"isolated: every configured server off, apps and plugins off",
       true,
       "",
       {expect({{"id", 2}, {"method", "config/read"}, {"params", {{"cwd", dir_.path}}}}),
        print({{"id", 2},
               {"result",
                {{"config",
                  {{"model", "m"}, {"mcp_servers", {{"mine", {{"command", "x"}}}, {"a b", {{"url", "y"}}}}}}}}}}),
        expect(isolated.dump())}},
  };
  // The shared steps after each case answer the thread request and end the turn at once, so a run
  // without an error means that the expected request arrived.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto steps = hello();
    for (auto& s : tc.steps) steps.push_back(s);
    steps.push_back(print({{"id", 3}, {"result", {{"thread", {{"id", kThread}}}}}}));
    steps.push_back(expect({{"id", 4}, {"method", "turn/start"}}));
    steps.push_back(print({{"id", 4}, {"result", {{"turn", {{"id", "tu-1"}}}}}}));
    steps.push_back(turnEnd("completed"));
    Request req = request(steps);
    req.Isolated = tc.isolated;
    // Empty asks for a fresh thread, anything else for that thread to be resumed.
    req.SessionID = tc.session;
    Outcome out = run(req);
    EXPECT_FALSE(out.Err) << out.Err->Text();
  }

  // A configuration that cannot be read leaves the user's servers on: the
  // isolated run does not go on.
  auto steps = hello();
  steps.push_back(expect({{"id", 2}, {"method", "config/read"}}));
  // The servers come as a list instead of an object, so their names cannot be read. The script
  // ends here, since no thread request may follow.
  steps.push_back(print({{"id", 2}, {"result", {{"config", {{"mcp_servers", json::array({"mine"})}}}}}}));
  Request req = request(steps);
  req.Isolated = true;
  Outcome out = run(req);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text(), "Codex's connected tools could not be turned off: its configuration could not be read");
}

// Cancels at two moments, during a turn and before there is one, and checks that both end as
// cancelled, in time and with the agent's process gone.
TEST_F(CodexRun, CancellingInterruptsTheTurn) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    // Also selects the moment: an empty result marks the case that is cancelled before the run
    // starts.
    std::string result;
  };
  // Both scripts end in a sleep of 60 seconds, so the agent does not leave by itself within the
  // time allowed. In the first one the file "interrupted" is written right after turn/interrupt
  // has arrived, which proves that it was sent.
  std::vector<Case> cases = {
      {"the turn is interrupted and ends as such",
       conversationOf(
           {message("Working."),
            expect({{"id", 5}, {"method", "turn/interrupt"}, {"params", {{"threadId", kThread}, {"turnId", "tu-1"}}}}),
            {{"write_file", {{"path", "interrupted"}, {"content", "yes"}}}},
            print({{"id", 5}, {"result", json::object()}}),
            turnEnd("interrupted"),
            {{"sleep_ms", 60000}}}),
       "Working."},
      // Before the turn has an id nothing is sent: the grace passes and the
      // agent is killed.
      {"cancelled before the turn began",
       [] {
         // The thread request gets no answer here, so there is no turn id that an interrupt could
         // name.
         auto steps = hello();
         steps.push_back(print({{"method", "configWarning"}, {"params", {{"summary", "Working."}}}}));
         steps.push_back({{"sleep_ms", 60000}});
         return steps;
       }(),
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The log and the marker file of the previous case are removed next, as both cases share one
    // folder and the checks count on finding just their own.
    Request req = request(tc.steps);
    (void)base::fs::RemoveAll(dir_ / "agent.log");
    (void)base::fs::RemoveAll(dir_ / "interrupted");
    req.Env.push_back("FAKEAGENT_LOG=" + dir_ / "agent.log");
    if (tc.result.empty()) cancel();
    auto before = base::Clock::now();
    // Called directly rather than through run(), because the event callback itself has to cancel.
    // The function is a structured binding, so the lambda takes it by an init-capture.
    Outcome out = runCodex(
        ctx, req, [](const std::string&) {},
        [&, cancel = cancel](const Event& e) {
          // This event comes from within the turn, so the turn id is known by the time of the
          // cancel.
          if (e.Body == "Working.") cancel();
        });
    ASSERT_TRUE(out.Err);
    // The error must be the cancellation, not the "Codex: the work was interrupted" that an
    // interrupted turn gives otherwise.
    EXPECT_TRUE(base::Is(*out.Err, base::Canceled())) << out.Err->Text();
    EXPECT_EQ(out.Result, tc.result);
    EXPECT_EQ(base::fs::Exists(dir_ / "interrupted"), !tc.result.empty())
        << "the interrupt was sent only once the turn began";
    // Far below the 60 seconds of the script, so the agent was ended and not waited for.
    EXPECT_LT(base::Clock::now() - before, 5s);
    auto log = testing::readLog(dir_ / "agent.log");
    // One entry means one started agent; the next line reads its process id.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(testing::gone(log[0]["pid"].get<pid_t>()));
  }
}

// The turn completes while its question is unanswered. The script expects no reply to the request,
// and the run must end the question by itself.
TEST_F(CodexRun, AQuestionStillOpenEndsWithTheRun) {
  // Atomic, as Ask may run on another thread than the check below.
  std::atomic<bool> ended = false;
  Request req = request(conversationOf(
      {asks(0, "item/permissions/requestApproval", {{"permissions", json::object()}}), turnEnd("completed")}));
  // Returns only when its own context is done, so a run that did not end that context would leave
  // the question waiting.
  req.Ask = [&](const base::Context& ctx, const std::string&, const std::string&, const std::string&) {
    ctx.Done().Wait(base::kForever);
    ended = true;
    return std::pair<bool, std::string>(false, "The task was stopped.");
  };
  Outcome out = run(req);
  EXPECT_FALSE(out.Err) << out.Err->Text();
  // Checked right after the run has returned, so the run must also have waited for Ask to finish,
  // not just told it to stop.
  EXPECT_TRUE(ended);
}

TEST(Codex, UnwrapShell) {
  struct Case {
    std::string command, shown;
  };
  std::vector<Case> cases = {
      {"/bin/bash -lc 'touch made.txt'", "touch made.txt"},
      {"/bin/zsh -lc 'ls -la'", "ls -la"},
      {"bash -c ls", "ls"},
      {R"(/bin/bash -lc "printf '%s' 'hi' > '/tmp/out.txt'")", "printf '%s' 'hi' > '/tmp/out.txt'"},
      {R"(/bin/bash -lc 'echo '"'"'a b'"'"'')", "echo 'a b'"},
      {R"(/bin/bash -lc "echo \"q\" \\ \$HOME")", R"(echo "q" \ $HOME)"},
      {"/bin/bash -lc 'echo ü'", "echo ü"},
      // Not one literal word: shown as it is.
      {"/bin/bash -lc 'ls' && rm -rf x", "/bin/bash -lc 'ls' && rm -rf x"},
      {"/bin/bash -lc 'ls' extra", "/bin/bash -lc 'ls' extra"},
      {R"x(/bin/bash -lc "echo $(id)")x", R"x(/bin/bash -lc "echo $(id)")x"},
      {"/bin/bash -lc 'unclosed", "/bin/bash -lc 'unclosed"},
      {"/bin/bash -lc ''", "/bin/bash -lc ''"},
      {"/bin/bash -x 'ls'", "/bin/bash -x 'ls'"},
      {"/usr/bin/python3 -c 'print(1)'", "/usr/bin/python3 -c 'print(1)'"},
      {"git status", "git status"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(unwrapShell(tc.command), tc.shown) << tc.command;
}

TEST(Codex, AccountLabels) {
  struct Case {
    std::string result, label;
  };
  // An account given as text and a flag given as "no" are of the wrong kind, which makes the whole
  // answer unreadable. An empty object is readable but says nothing, and a missing
  // requiresOpenaiAuth counts as true, so it has no label either.
  std::vector<Case> cases = {
      {R"({"account":{"type":"chatgpt","email":"a@b"},"requiresOpenaiAuth":true})", "ChatGPT account"},
      {R"({"account":{"type":"apiKey"}})", "API key"},
      {R"({"account":{"type":"enterprise"}})", "enterprise"},
      {R"({"account":null,"requiresOpenaiAuth":false})", "Own provider"},
      {R"({"account":null,"requiresOpenaiAuth":true})", ""},
      {R"({})", ""},
      {R"({"account":"chatgpt"})", ""},
      {R"({"requiresOpenaiAuth":"no"})", ""},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(codexAccount(tc.result), tc.label) << tc.result;
}

// Gives the tests of login and resume arguments the same folder and helpers under a suite name of
// their own.
class CodexTools : public CodexRun {};

TEST_F(CodexTools, LoginAsksTheApplicationServer) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    std::string label;
  };
  // Builds a conversation in which account/read follows the greeting with id 2. The printed
  // request with id 0 comes first and has a method, so it must not be taken for the answer.
  auto asked = [&](json result) {
    auto steps = hello();
    steps.push_back(expect({{"id", 2}, {"method", "account/read"}, {"params", json::object()}}));
    steps.push_back(print({{"id", 0}, {"method", "account/login"}, {"params", json::object()}}));  // not the answer
    steps.push_back(print({{"id", 2}, {"result", std::move(result)}}));
    // The agent stays until its input is closed, so codexLogin has to close it once it has the
    // answer.
    steps.push_back({{"wait_stdin_eof", true}});
    return steps;
  };
  // An agent that exits before the greeting gives the same empty label as a missing login, without
  // an error.
  std::vector<Case> cases = {
      {"own provider", asked({{"account", nullptr}, {"requiresOpenaiAuth", false}}), "Own provider"},
      {"ChatGPT", asked({{"account", {{"type", "chatgpt"}}}}), "ChatGPT account"},
      {"not logged in", asked({{"account", nullptr}, {"requiresOpenaiAuth", true}}), ""},
      {"ends first", {{{"exit", 1}}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // codexLogin takes no environment of its own, so the script is named in that of the test
    // process. The object has to live until the call has returned.
    test::ScopedEnv script("FAKEAGENT_SCRIPT", testing::writeScript(dir_ / "login.jsonl", tc.steps));
    EXPECT_EQ(codexLogin(base::Context::Background(), testing::fakeAgent()), tc.label);
  }
}

TEST_F(CodexTools, ResumeArguments) {
  auto ctx = base::Context::Background();
  // Without isolation the arguments are just the thread to resume. The path leads to no real
  // agent, which is fine as no list of tools is needed.
  EXPECT_EQ(codexArgs(ctx, "/x/codex", "/w", "th-1", false).value(), (std::vector<std::string>{"resume", "th-1"}));

  struct Case {
    const char* name;
    std::vector<json> steps;
    std::vector<std::string> args;  // after "resume th-1 --disable apps --disable plugins"
    std::string err;
  };
  // An agent that prints one line of JSON, here in place of a whole conversation.
  auto listing = [](json tools) { return std::vector<json>{print(tools)}; };
  // The tool docs-2_x has no "enabled" member and is turned off all the same. One name with a
  // blank fails the whole call, even after a good one, since resuming with a tool left on would
  // break the isolation.
  std::vector<Case> cases = {
      {"no connected tools", listing(json::array()), {}, ""},
      {"each tool turned off by name",
       listing(json::array({{{"name", "mine"}, {"enabled", true}}, {{"name", "docs-2_x"}}})),
       {"--config", "mcp_servers.mine.enabled=false", "--config", "mcp_servers.docs-2_x.enabled=false"},
       ""},
      {"a name that cannot be written on a command line",
       listing(json::array({{{"name", "ok"}}, {{"name", "we ird"}}})),
       {},
       "Codex's connected tool \"we ird\" could not be turned off"},
      {"not a list",
       listing(json{{"name", "x"}}),
       {},
       "Codex's connected tools could not be turned off: the list is not a list of tools"},
      {"Codex fails",
       {{{"stderr", "no"}}, {{"exit", 2}}},
       {},
       "Codex's connected tools could not be turned off: exit status 2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::ScopedEnv script("FAKEAGENT_SCRIPT", testing::writeScript(dir_ / "list.jsonl", tc.steps));
    test::ScopedEnv log("FAKEAGENT_LOG", dir_ / "list.log");
    (void)base::fs::RemoveAll(dir_ / "list.log");
    auto args = codexArgs(ctx, testing::fakeAgent(), dir_.path, "th-1", true);
    // Error cases end here: they have no arguments to compare, and the log is not looked at.
    if (!tc.err.empty()) {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error().Text(), tc.err);
      continue;
    }
    ASSERT_TRUE(args) << args.error().Text();
    // The fixed part comes first, then one --config pair for each tool in the order of the list.
    std::vector<std::string> want = {"resume", "th-1", "--disable", "apps", "--disable", "plugins"};
    want.insert(want.end(), tc.args.begin(), tc.args.end());
    EXPECT_EQ(*args, want);
    auto started = testing::readLog(dir_ / "list.log");
    // The list is asked for once, however many tools it names.
    ASSERT_EQ(started.size(), 1u);
    // Apps and plugins are already disabled for the listing itself, not just for the resumed
    // thread.
    EXPECT_EQ(started[0]["argv"], json::array({testing::fakeAgent(), "--disable", "apps", "--disable", "plugins", "mcp",
                                               "list", "--json"}));
    // The listing has to run in the task's folder, the one given to codexArgs.
    EXPECT_EQ(started[0]["cwd"], dir_.path);
  }
}

}  // namespace
}  // namespace ovrin::program
