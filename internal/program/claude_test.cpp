/*
 * Checks the adapter on two levels: claudeStream and the label functions are fed text directly,
 * and runClaude and claudeLogin start a fake agent that plays a script. The small JSON builders at
 * the top make the output lines for both, so one conversation and its expected events serve the
 * stream test and the process test alike. A Recorder turns events into strings that can be
 * compared at once. The process tests share a fixture whose request names the agent, its
 * directories and its log; a test sets the script before the run and afterwards reads the log to
 * see what the agent was given.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/program/fake_agent_testing.h"
#include "internal/program/internal.h"
#include "testing/emulated_testing.h"

namespace ovrin::program {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using testing::json;

// Lines as Claude Code writes them.
json assistant(json content, json parent = nullptr, const std::string& session = "s1") {
  // A null parent marks a message of the main agent; a string marks one of a sub-agent, which
  // claudeStream keeps to itself.
  return {{"type", "assistant"},
          {"message", {{"id", "msg_1"}, {"role", "assistant"}, {"content", std::move(content)}}},
          {"parent_tool_use_id", std::move(parent)},
          {"session_id", session}};
}
json user(json content, json parent = nullptr) {
  return {{"type", "user"},
          {"message", {{"role", "user"}, {"content", std::move(content)}}},
          {"parent_tool_use_id", std::move(parent)},
          {"session_id", "s1"}};
}
json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
json toolUse(const std::string& id, const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
// Takes the raw bytes and encodes them, so a test can expect the same bytes back in the event's
// picture.
json image(const std::string& bytes, const std::string& type = "image/png") {
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", type}, {"data", base::EncodeBase64(bytes)}}}};
}
json toolResult(const std::string& id, json content) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
}
// With isError set, a non-empty r becomes the error's text; an empty one makes the stream fall
// back to the subtype.
json result(const std::string& r, bool isError = false, const std::string& subtype = "success") {
  return {{"type", "result"}, {"subtype", subtype}, {"is_error", isError},
          {"result", r},      {"session_id", "s1"}, {"total_cost_usd", 0.01}};
}
// Produces no event, only the report of session s1.
const json kInit = {{"type", "system"}, {"subtype", "init"}, {"session_id", "s1"}, {"tools", {"Bash"}}};

// Events as "kind: body", pictures as "image: caption [bytes]".
struct Recorder {
  // The handlers made below hold a pointer to this recorder, so it must outlive the stream or run
  // that calls them.
  std::vector<std::string> events, sessions;
  EventFn onEvent() {
    return [this](const Event& e) {
      events.push_back(e.Kind + ": " + e.Body + (e.Picture ? " [" + e.Picture->Data + "]" : ""));
    };
  }
  SessionFn onSession() {
    return [this](const std::string& s) { sessions.push_back(s); };
  }
};

// The realistic conversation of the stream tests.
std::vector<json> conversationLines() {
  // Lists of a single block go through json::array, because a braced list with one json value may
  // be taken as that value instead of as an array.
  return {
      kInit,
      assistant({text("  Looking at the files.\n"), text(" \n\t")}),
      assistant(json::array({toolUse("t1", "Bash", {{"description", "List the files"}, {"command", "ls -la"}})})),
      user(json::array({toolResult("t1", "total 0\n")})),
      assistant({toolUse("t2", "mcp__ovrin__search_notes", {{"query", "cats"}}),
                 toolUse("t3", "Read", {{"file_path", ""}, {"url", "https://example.com/a"}, {"n", 3}}),
                 toolUse("t4", "TodoWrite", {{"todos", json::array()}, {"command", 5}})}),
      user({toolResult("t1", {{{"type", "text"}, {"text", "shot"}}, image("PNG1")}),
            toolResult("t9", json::array({image("PNG2")}))}),
      // A sub-agent: its words and tools stay inside, its pictures come out.
      assistant(json::array({toolUse("task", "Task", {{"description", "Check the page"}})})),
      assistant({text("sub-agent thinking"), toolUse("t5", "Screenshot", {{"title", "Home page"}})}, "task"),
      user(json::array({toolResult("t5", json::array({image("PNG3", "image/jpeg")}))}), "task"),
      assistant(json::array({text("Done.")}), nullptr, "s2"),
      result("All done."),
  };
}

const std::vector<std::string> kConversationEvents = {
    "text:   Looking at the files.\n",
    "tool: Bash: ls -la",
    "tool: search_notes: cats",
    "tool: Read: https://example.com/a",
    "tool: TodoWrite",
    "image: Picture from Bash: ls -la [PNG1]",
    "image: Picture [PNG2]",
    "tool: Task: Check the page",
    "image: Picture from Screenshot: Home page [PNG3]",
    "text: Done.",
};

TEST(ClaudeStream, EventsSessionsAndResult) {
  Recorder rec;
  claudeStream stream(rec.onSession(), rec.onEvent());
  // The lines carry their newline here and do not in ResultRules; both forms must parse.
  for (const auto& l : conversationLines()) stream.Line(l.dump() + "\n");
  EXPECT_EQ(rec.events, kConversationEvents);
  // The conversation returns to s1 with its result line, so s1 is reported a second time and is
  // the final session.
  EXPECT_EQ(rec.sessions, (std::vector<std::string>{"s1", "s2", "s1"}));
  EXPECT_EQ(stream.Result().SessionID, "s1");
  EXPECT_EQ(stream.Result().Result, "All done.");
  EXPECT_FALSE(stream.Result().Err);
}

// Follows the result through several result lines in one stream, where the last one decides about
// both the text and the error.
TEST(ClaudeStream, ResultRules) {
  struct Case {
    const char* name;
    std::vector<json> lines;
    std::string result;
    std::optional<std::string> err;
  };
  std::vector<Case> cases = {
      {"no result line", {kInit, assistant(json::array({text("hi")}))}, "", std::nullopt},
      {"error with a subtype", {result("", true, "error_max_turns")}, "", "error max turns"},
      {"error with a text", {result("Credit balance is too low", true, "success")}, "", "Credit balance is too low"},
      {"a later result replaces an error",
       {result("", true, "error_during_execution"), result("fine")},
       "fine",
       std::nullopt},
      {"a later error replaces a result", {result("fine"), result("", true, "error_x")}, "", "error x"},
      {"a later result replaces a result", {result("first"), result("second")}, "second", std::nullopt},
  };
  for (const auto& tc : cases) {
    Recorder rec;
    claudeStream stream(rec.onSession(), rec.onEvent());
    for (const auto& l : tc.lines) stream.Line(l.dump());
    EXPECT_EQ(stream.Result().Result, tc.result) << tc.name;
    // Compares optional texts, so an unexpected error and a missing one both show up as a
    // difference.
    EXPECT_EQ(stream.Result().Err ? std::optional(stream.Result().Err->Text()) : std::nullopt, tc.err) << tc.name;
  }
}

TEST(ClaudeStream, BadInputIsSkipped) {
  // Valid base64, so the SVG line below can only be refused for its media type.
  const std::string png = base::EncodeBase64("PNG");
  // The entries range from text that is not JSON, through single fields of the wrong kind, to
  // pictures that cannot be used. 14 MiB of base64 stand for 10.5 MiB of picture, which is over
  // the size limit. The 50 MiB of open braces check that extreme nesting is refused without
  // exhausting the stack.
  std::vector<std::string> bad = {
      "",
      "\n",
      "not json\n",
      "[1,2]\n",
      "{\"type\":\"result\",\"result\":\"half",
      R"({"type":5,"result":"x"})",
      R"({"type":"result","result":"wrong session","session_id":5})",
      R"({"type":"result","result":"wrong flag","is_error":"yes"})",
      R"({"type":"result","result":7})",
      R"({"type":"assistant","message":"text"})",
      R"({"type":"assistant","parent_tool_use_id":3,"message":{"content":[{"type":"text","text":"x"}]}})",
      R"({"type":"assistant","message":{"content":{"type":"text","text":"not a list"}}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"one of"},{"type":"text","text":5}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"X","input":[1]}]}})",
      R"({"type":"assistant","message":{"content":["a string block"]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"@@@="}}]}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"url","url":"https://x"}}]}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"base64","media_type":"image/svg+xml","data":")" +
          png + R"("}}]}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":"x"}]}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
          std::string(14 * 1024 * 1024, 'A') + R"("}}]}]}})",
      std::string(50 * 1024 * 1024, '{'),
      "\xff\xfe{\"type\":\"result\"}",
  };
  Recorder rec;
  claudeStream stream(rec.onSession(), rec.onEvent());
  // All lines go through one stream, so something left behind by any of them would show in the
  // checks below.
  for (const auto& l : bad) stream.Line(l);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(rec.events.empty()) << rec.events.front();
  EXPECT_TRUE(rec.sessions.empty());
  EXPECT_EQ(stream.Result().Result, "");
  EXPECT_FALSE(stream.Result().Err);

  // A good picture beside a broken block of another tool result still counts.
  stream.Line(user({toolResult("t", "plain"), toolResult("t", {{{"type", "image"}, {"source", 5}}}),
                    toolResult("u", json::array({image("ok")}))})
                  .dump());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"image: Picture [ok]"}));
}

TEST(ClaudeStream, LabelsAndEventsOfMessages) {
  toolLabels labels;
  // The input names "pattern" twice, and the last one counts.
  auto events = claudeEvents(
      R"([{"type":"tool_use","id":"a","name":"Grep","input":{"pattern":"x","pattern":"last"}},{"type":"text","text":"t"}])",
      labels);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Body, "Grep: last");
  EXPECT_EQ(labels["a"], "Grep: last");
  // A null list and a value that is not a list both give no events rather than an error.
  EXPECT_TRUE(claudeEvents("null", labels).empty());
  EXPECT_TRUE(claudePictures("{}", labels).empty());
  // The media type is accepted in upper case, and the caption uses the label stored by the
  // claudeEvents call above.
  auto pictures = claudePictures(json::array({toolResult("a", json::array({image("G", "IMAGE/GIF")}))}).dump(), labels);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].Body, "Picture from Grep: last");
  EXPECT_EQ(pictures[0].Picture->Data, "G");
}

// Covers the order of the cases in claudeLabel and the input it cannot read. An API key does not
// help when loggedIn is false, and null fields count as absent. A login with no further details
// gives the same empty label as no login.
TEST(ClaudeLogin, Labels) {
  struct Case {
    std::string status;
    bool apiKey;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max"})", false,
            "Max subscription"},
           {R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max"})", true,
            "API key"},
           {R"({"loggedIn":false,"subscriptionType":"max"})", true, ""},
           {R"({"loggedIn":true,"apiProvider":"bedrock","subscriptionType":"pro"})", false, "bedrock"},
           {R"({"loggedIn":true,"apiProvider":"firstParty","authMethod":"oauth_token"})", false, "oauth_token"},
           {R"({"loggedIn":true,"subscriptionType":"team plan"})", false, "Team plan subscription"},
           {R"({"loggedIn":true})", false, ""},
           {R"({"loggedIn":"yes","authMethod":"x"})", false, ""},
           {R"({"loggedIn":true,"authMethod":3})", false, ""},
           {R"({"loggedIn":true,"authMethod":null,"apiProvider":null,"extra":[1]})", false, ""},
           {"null", true, ""},
           {"[]", true, ""},
           {"Not logged in\n", true, ""},
           {"", false, ""},
       }) {
    EXPECT_EQ(claudeLabel(tc.status, tc.apiKey), tc.want) << tc.status;
  }
}

// Runs the fake agent in temporary directories, one for its work and one for the private files.
// Tests that loop over cases reuse one request, so they must reset what the previous case changed.
class ClaudeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // runClaude uses the interrupt time for grace and drain as well, so this value sets how long a
    // cancelled run can take.
    req_.Timings.interrupt = 300ms;
    req_.Timings.drain = 300ms;
    req_.Binary = testing::fakeAgent();
    req_.Dir = work_.path;
    req_.Private = private_.path;
    // The quotes and the newline show whether the prompt reaches the agent unchanged.
    req_.Prompt = "hello \"there\"\n";
    req_.Context = "You are working for Ovrin.\n";
    req_.Server = "http://127.0.0.1:9";
    req_.Token = "task-token";
    req_.MCPURL = "http://127.0.0.1:9/mcp/7";
    // Tests that run several scripts cut the list back to these two entries with resize(2);
    // another entry added here would need that number changed.
    req_.Env = {"FAKEAGENT_LOG=" + log(), "GIT_CONFIG_COUNT=1"};
  }

  std::string log() { return private_ / "agent.log"; }
  // Appends to the environment and does not replace an earlier script entry, so shorten the list
  // first when calling this again.
  void script(const std::vector<json>& steps) {
    req_.Env.push_back("FAKEAGENT_SCRIPT=" + testing::writeScript(work_ / "script.jsonl", steps));
  }
  // Wraps each line as a "print" step of the agent's script.
  static std::vector<json> printing(const std::vector<json>& lines) {
    std::vector<json> steps;
    for (const auto& l : lines) steps.push_back({{"print", l}});
    return steps;
  }

  TempDir work_, private_;
  Request req_;
  Recorder rec_;
};

// Sends the stream tests' conversation through a real process, and must get the same events and
// sessions.
TEST_F(ClaudeRun, StreamsTheConversation) {
  auto lines = conversationLines();
  // The agent puts the prompt it received in place of {{prompt}}, so the result proves that the
  // whole prompt arrived.
  lines.back() = result("{{prompt}}");
  script(printing(lines));
  // Set in the test's own environment to show, at the end of this test, that it is not handed on
  // to the agent.
  ScopedEnv nested("CLAUDECODE", "1");
  Outcome out = runClaude(base::Context::Background(), req_, rec_.onSession(), rec_.onEvent());
  EXPECT_FALSE(out.Err) << out.Err->Text();
  EXPECT_EQ(out.Result, req_.Prompt);
  EXPECT_EQ(out.SessionID, "s1");
  EXPECT_EQ(rec_.events, kConversationEvents);
  EXPECT_EQ(rec_.sessions, (std::vector<std::string>{"s1", "s2", "s1"}));

  auto runs = testing::readLog(log());
  // One entry in the log means that the agent was started exactly once.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["cwd"], work_.path);
  auto env = runs[0]["env"].get<std::vector<std::string>>();
  // PATH must appear once, neither missing nor doubled by the environment built for the agent.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& e) { return base::StartsWith(e, "PATH="); }), 1);
  for (const char* want : {"CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT=0", "GIT_CONFIG_COUNT=1"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  for (const auto& e : env) EXPECT_FALSE(base::StartsWith(e, "CLAUDECODE=")) << e;
}

// The fake agent picks the script file by the first word of the prompt: "greet me" plays
// greet.jsonl, and "fail\nplease" plays fail.jsonl, so a newline ends the word too.
TEST_F(ClaudeRun, ScriptChosenByThePrompt) {
  TempDir scripts;
  testing::writeScript(scripts / "greet.jsonl", {{{"print", result("hi, {{prompt}}")}}});
  testing::writeScript(scripts / "fail.jsonl", {{{"stderr", "no"}}, {{"exit", 1}}});
  req_.Env.push_back("FAKEAGENT_SCRIPTS=" + scripts.path);
  req_.Prompt = "greet me";
  // Also checks that a run without handlers works.
  Outcome out = runClaude(base::Context::Background(), req_, nullptr, nullptr);
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Result, "hi, greet me");
  req_.Prompt = "fail\nplease";
  // The script prints no result line and exits with 1, so the error is made from what the agent
  // wrote to its error output.
  out = runClaude(base::Context::Background(), req_, nullptr, nullptr);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text(), "Claude Code stopped early: no");
}

// Checks the exact command line, both private files and their permissions for each combination of
// isolation and session.
TEST_F(ClaudeRun, ArgumentsAndFiles) {
  const std::string self = base::proc::ExecutablePath().value();
  struct Case {
    bool isolated;
    std::string session;
    // The arguments after the fixed ones. Their order matters, as the whole list is compared.
    std::vector<std::string> tail;
  };
  for (const auto& tc : std::vector<Case>{
           {false, "", {"--allowedTools", "mcp__ovrin"}},
           {true, "", {"--strict-mcp-config"}},
           {false, "sess-9", {"--allowedTools", "mcp__ovrin", "--resume", "sess-9"}},
           {true, "sess-9", {"--strict-mcp-config", "--resume", "sess-9"}},
       }) {
    SCOPED_TRACE(tc.isolated ? "isolated" : "not isolated");
    (void)base::fs::RemoveAll(log());
    req_.Isolated = tc.isolated;
    req_.SessionID = tc.session;
    // Drops the previous case's script entry before script() adds the new one.
    req_.Env.resize(2);
    script({{{"print", result("ok")}}});
    Outcome out = runClaude(base::Context::Background(), req_, rec_.onSession(), rec_.onEvent());
    ASSERT_FALSE(out.Err) << out.Err->Text();

    const std::string mcp = private_ / "mcp.json", context = private_ / "context.md";
    // The first logged argument is the program's own path, so the binary leads the list.
    std::vector<std::string> want = {testing::fakeAgent(),
                                     "-p",
                                     "--output-format",
                                     "stream-json",
                                     "--verbose",
                                     "--permission-mode",
                                     "acceptEdits",
                                     "--mcp-config",
                                     mcp,
                                     "--permission-prompt-tool",
                                     "mcp__runner__approve",
                                     "--append-system-prompt-file",
                                     context};
    want.insert(want.end(), tc.tail.begin(), tc.tail.end());
    auto runs = testing::readLog(log());
    // The log was removed at the start of the case, so it holds this run alone.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(), want);

    json servers = {{"runner",
                     {{"type", "stdio"},
                      {"command", self},
                      {"args", {"approve-mcp"}},
                      {"env", {{"OVRIN_SERVER", "http://127.0.0.1:9"}, {"OVRIN_TASK_TOKEN", "task-token"}}}}}};
    // Only a run that is not isolated gets the service's server, with the task token as its bearer
    // token.
    if (!tc.isolated) {
      servers["ovrin"] = {
          {"type", "http"}, {"url", "http://127.0.0.1:9/mcp/7"}, {"headers", {{"Authorization", "Bearer task-token"}}}};
    }
    // Compares parsed values, so indentation and the order of keys do not matter.
    EXPECT_EQ(json::parse(testing::readText(mcp)), json({{"mcpServers", servers}}));
    EXPECT_EQ(testing::readText(context), req_.Context);
    for (const auto& f : {mcp, context}) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      // Only the owner may read and write the files; mcp.json contains the task token.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
}

// Shows when a failing exit becomes the outcome's error: only if the stream gave neither a result
// nor an error.
TEST_F(ClaudeRun, ExitRules) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    std::string result;
    std::optional<std::string> err;
  };
  // A good result survives exit status 1, and an error result keeps its own text. "\n  Invalid API
  // key\n" is trimmed before it goes into the message, and an agent that wrote no error output is
  // described by its exit status. A clean exit without a result is not an error.
  std::vector<Case> cases = {
      {"failure after a good result",
       {{{"print", result("ok")}}, {{"stderr", "late trouble"}}, {{"exit", 1}}},
       "ok",
       std::nullopt},
      {"clean exit without a result", {{{"print", kInit}}}, "", std::nullopt},
      {"failure before any result",
       {{{"print", kInit}}, {{"stderr", "\n  Invalid API key\n"}}, {{"exit", 1}}},
       "",
       "Claude Code stopped early: Invalid API key"},
      {"failure without error output", {{{"exit", 2}}}, "", "Claude Code stopped early: exit status 2"},
      {"error result, then a failing exit",
       {{{"print", result("", true, "error_max_turns")}}, {{"exit", 1}}},
       "",
       "error max turns"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case brings its own script, so the entry of the one before has to go.
    req_.Env.resize(2);
    script(tc.steps);
    Outcome out = runClaude(base::Context::Background(), req_, rec_.onSession(), rec_.onEvent());
    EXPECT_EQ(out.Result, tc.result);
    EXPECT_EQ(out.Err ? std::optional(out.Err->Text()) : std::nullopt, tc.err);
  }
}

// Each part fails at a later step than the one before: writing the settings file, encoding it, and
// starting the program. Where encoding comes before writing, the first part gets past it because
// its URL is valid.
TEST_F(ClaudeRun, StartFailures) {
  req_.Binary = testing::fakeAgent();
  // This directory does not exist, so mcp.json, the first file written, cannot be created.
  req_.Private = work_ / "gone";
  Outcome out = runClaude(base::Context::Background(), req_, rec_.onSession(), rec_.onEvent());
  ASSERT_TRUE(out.Err);
  EXPECT_NE(out.Err->Text().find("mcp.json"), std::string::npos) << out.Err->Text();

  // A settings file that cannot be encoded is a plain error; the bad byte's
  // place is named, the request's own text is not.
  req_.Private = private_.path;
  req_.MCPURL = "https://ovrin.test/mcp/\xff";
  out = runClaude(base::Context::Background(), req_, rec_.onSession(), rec_.onEvent());
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text(), "invalid UTF-8 byte at index 23: 0xFF");

  // Skips only the rest of the test; the checks above have already run, as they need no process.
  if (test::Emulated()) GTEST_SKIP() << test::kEmulatedSpawn;
  req_.Binary = work_ / "no-such-claude";
  // The URL must be valid again, or the run would stop at the encoding before it tries the binary.
  req_.MCPURL = "http://127.0.0.1:9/mcp/7";
  out = runClaude(base::Context::Background(), req_, rec_.onSession(), rec_.onEvent());
  ASSERT_TRUE(out.Err);
  EXPECT_NE(out.Err->Text().find("no-such-claude"), std::string::npos) << out.Err->Text();
}

// Cancels a running agent that either ends on the interrupt or ignores it. In both cases the run
// must return with the context's error and leave no process behind.
TEST_F(ClaudeRun, CancelInterruptsThenKills) {
  struct Case {
    const char* sigint;
    bool interrupted;  // the agent ends on SIGINT, and logs that it saw it
  };
  for (const auto& tc : std::vector<Case>{{"exit", true}, {"ignore", false}}) {
    SCOPED_TRACE(tc.sigint);
    (void)base::fs::RemoveAll(log());
    req_.Env.resize(2);
    // The sleep of 60 seconds is far longer than the interrupt time, so the agent ends early only
    // because of the cancellation. The grandchild writes its process ID to a file, for the check
    // that it is gone as well.
    script({{{"sigint", tc.sigint}},
            {{"grandchild", "child.pid"}},
            {{"print", kInit}},
            {{"print", assistant(json::array({text("working")}))}},
            {{"sleep_ms", 60000}}});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Recorder rec;
    // The init line gives no event, so the first event is "working" and the cancellation comes
    // when the session is already known.
    Outcome out = runClaude(ctx, req_, rec.onSession(), [&, cancel = cancel](const Event& e) {
      rec.onEvent()(e);
      cancel();
    });
    ASSERT_TRUE(out.Err);
    // The context's error is wanted here, not "stopped early", whatever way the process ended.
    EXPECT_TRUE(base::Is(*out.Err, base::Canceled())) << out.Err->Text();
    // The session ID survives the cancellation, so the session can still be resumed.
    EXPECT_EQ(out.SessionID, "s1");
    EXPECT_EQ(rec.events, std::vector<std::string>{"text: working"});
    auto runs = testing::readLog(log());
    // An agent that handles the interrupt adds a second log entry with its process ID; one that
    // ignores it leaves only the entry of its start.
    ASSERT_EQ(runs.size(), tc.interrupted ? 2u : 1u);
    if (tc.interrupted) {
      EXPECT_EQ(runs[1]["sigint"], runs[0]["pid"]);
    }
    EXPECT_TRUE(testing::gone(runs[0]["pid"].get<pid_t>()));
    // Killing the agent alone would not be enough, because its child would live on.
    EXPECT_TRUE(testing::gone(testing::pidIn(work_ / "child.pid")));
  }
}

// Sends lines of many megabytes through the pipe. One that is not JSON or holds too large a
// picture must be skipped without losing the lines after it.
TEST_F(ClaudeRun, HugeLinesThroughTheProcess) {
  // Put around the filler, the prefix and suffix make one complete user line whose picture data is
  // the filler.
  const std::string prefix =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")";
  const std::string suffix = R"("}}]}]},"session_id":"s1"})";
  script({
      {{"print", assistant(json::array({toolUse("t1", "Screenshot", json::object())}))}},
      {{"long_line", 50 * 1024 * 1024}},                                          // not JSON
      {{"long_line", 16 * 1024 * 1024}, {"prefix", prefix}, {"suffix", suffix}},  // 12 MiB decoded: too large
      {{"long_line", 4 * 1024 * 1024}, {"prefix", prefix}, {"suffix", suffix}},   // 3 MiB decoded
      {{"print", result("ok")}},
  });
  // Records 0 for an event without a picture, so the list shows both the order of the events and
  // the decoded sizes.
  std::vector<size_t> sizes;
  Outcome out = runClaude(base::Context::Background(), req_, nullptr,
                          [&](const Event& e) { sizes.push_back(e.Picture ? e.Picture->Data.size() : 0); });
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Result, "ok");
  // The 0 is the Screenshot call itself. Of the two pictures only the smaller arrives: 4 MiB of
  // base64 carry three bytes in every four characters, which gives 3 MiB.
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 3 * 1024 * 1024}));
}

// Lines the agent wrote before it ended must reach the handler, even when the handler is slower
// than the time allowed for the output.
TEST_F(ClaudeRun, SlowHandlerLosesNothingWrittenBeforeTheExit) {
  script({{{"print", assistant(json::array({text("one")}))}},
          {{"print", assistant(json::array({text("two")}))}},
          {{"print", result("ok")}}});
  std::vector<std::string> texts;
  Outcome out = runClaude(base::Context::Background(), req_, nullptr, [&](const Event& e) {
    // Sleeps on the first event only, for 3 * 300 ms = 900 ms, so the agent has time to exit while
    // its later lines are still waiting.
    if (texts.empty()) std::this_thread::sleep_for(3 * req_.Timings.interrupt);
    texts.push_back(e.Body);
  });
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Result, "ok");
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

// Asks the fake agent for its login status. FAKEAGENT_AUTH replaces its answer, and without it the
// agent reports a "max" subscription.
TEST_F(ClaudeRun, Login) {
  const std::string bin = testing::fakeAgent();
  auto ctx = base::Context::Background();
  // Unset for the whole test, because a key in the developer's environment would turn every label
  // into "API key".
  ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
  {
    ScopedEnv auth("FAKEAGENT_AUTH", std::nullopt);
    EXPECT_EQ(claudeLogin(ctx, bin), "Max subscription");
    // Lasts to the end of this block only, so the checks after it see no key again.
    ScopedEnv withKey("ANTHROPIC_API_KEY", "sk-test");
    EXPECT_EQ(claudeLogin(ctx, bin), "API key");
  }
  {
    ScopedEnv auth("FAKEAGENT_AUTH", R"({"loggedIn":true,"subscriptionType":"pro"})");
    EXPECT_EQ(claudeLogin(ctx, bin), "Pro subscription");
    ScopedEnv slow("FAKEAGENT_AUTH_SLEEP_MS", "5000");
    // 500 ms is well below both the agent's delay of 5 seconds and the 20 seconds of kLoginLimit,
    // so the context is what ends the check.
    auto [limited, done] = base::WithTimeout(ctx, 500ms);
    EXPECT_EQ(claudeLogin(limited, bin), "");
  }
  // A binary that does not exist gives an empty label, like any other failure.
  EXPECT_EQ(claudeLogin(ctx, work_ / "missing"), "");
  // Goes through the registered adapter, to show that its Login leads to the same answer. The
  // scoped variables are gone by now, so the agent gives its usual status.
  EXPECT_EQ((*Get("claude"))->Login(ctx, bin), "Max subscription");
}

}  // namespace
}  // namespace ovrin::program
