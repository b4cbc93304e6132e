// The scripted model service as the agents meet it: each wire format answers
// a prompt's directives one turn at a time, picks the agent's own tool for a
// step, and ends the turn with what the tools said.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/http.h"
#include "internal/base/proc.h"
#include "testing/lines_testing.h"
#include "testing/temp_dir_testing.h"

namespace {

using namespace std::chrono_literals;
using namespace ovrin;
using json = nlohmann::json;

// Every test talks to a service process of its own, started in SetUp and stopped in TearDown, so
// turns scripted in one test can't affect another.
class ModelAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = base::proc::Process::Start(
        {.path = OVRIN_MODELAPI_EXE, .stdoutMode = base::proc::Out::Pipe, .stderrMode = base::proc::Out::Tail});
    ASSERT_TRUE(p) << p.error().Text();
    proc_ = std::move(*p);
    // The address is whatever follows the 13 characters of "listening on ", cut by length, so the
    // service's wording and this line must change together.
    auto line = test::LineReader(proc_->StdoutFd()).Next(5s);
    ASSERT_TRUE(line) << "no address from the model service";
    url_ = line->substr(std::string("listening on ").size());
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so there may be no process to stop.
    if (!proc_) return;
    proc_->Stop(5s);
  }

  base::http::Response post(const std::string& path, const json& body) {
    auto r = base::http::Do(
        base::Context::Background(),
        {.method = "POST", .url = url_ + path, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()});
    // ASSERT_TRUE can't be used in a function that returns a value. A failed request is therefore
    // recorded here and an empty response goes back to the test.
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(base::http::Response{});
  }

  // The JSON values of a server-sent event stream, [DONE] left out.
  static std::vector<json> events(const std::string& body) {
    std::vector<json> out;
    size_t at = 0;
    // For "data: {}\n\n", at is 0 and end is 8, so substr(6, 2) gives "{}". A last line with no
    // newline makes end npos: substr takes the rest and the next find ends the loop.
    while ((at = body.find("data: ", at)) != std::string::npos) {
      size_t end = body.find('\n', at);
      std::string data = body.substr(at + 6, end - at - 6);
      if (data != "[DONE]") out.push_back(json::parse(data));
      at = end;
    }
    return out;
  }

  std::unique_ptr<base::proc::Process> proc_;
  std::string url_;
};

// The schema offers both command and description, and the first test expects both to be filled in.
const json kBash = {
    {"name", "Bash"},
    {"input_schema",
     {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}, {"description", {{"type", "string"}}}}}}}};

TEST_F(ModelAPI, AnthropicWorksThePromptOneTurnAtATime) {
  json req = {
      {"model", "m"},
      {"stream", true},
      {"tools", json::array({kBash})},
      {"messages", json::array({{{"role", "user"}, {"content", "[[run touch made.txt]] [[mcp picture {\"a\":1}]]"}}})}};
  auto first = events(post("/v1/messages", req).body);
  json use;
  // Each delta is parsed as complete JSON, so this holds only while the service sends a tool's
  // whole input in one delta.
  for (auto& e : first)
    if (e["type"] == "content_block_delta" && e["delta"]["type"] == "input_json_delta")
      use = json::parse(e["delta"]["partial_json"].get<std::string>());
  EXPECT_EQ(use, (json{{"command", "touch made.txt"}, {"description", "Runs the requested command"}}));
  // The stop reason is in the next to last event, because one more event closes the stream.
  EXPECT_EQ(first[first.size() - 2]["delta"]["stop_reason"], "tool_use");

  // The MCP tool is found by the end of its name; a refusal ends the turn
  // with what the tool said.
  req["tools"].push_back({{"name", "mcp__ovrin__picture"}, {"input_schema", {{"type", "object"}}}});
  // The history decides the turn: one tool result brings the second directive's step, two bring
  // the closing text. The assistant messages stay empty, so the answer can't depend on the earlier
  // call being echoed.
  req["messages"].push_back({{"role", "assistant"}, {"content", json::array()}});
  req["messages"].push_back(
      {{"role", "user"},
       {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "made it"}}})}});
  req["stream"] = false;
  auto second = json::parse(post("/v1/messages", req).body);
  EXPECT_EQ(second["content"][1]["name"], "mcp__ovrin__picture");
  EXPECT_EQ(second["content"][1]["input"], (json{{"a", 1}}));
  req["messages"].push_back({{"role", "assistant"}, {"content", json::array()}});
  // This result is a list of text blocks where the first was a plain string; the closing text must
  // show both, one per line after "Done."
  req["messages"].push_back(
      {{"role", "user"},
       {"content", json::array({{{"type", "tool_result"},
                                 {"tool_use_id", "t2"},
                                 {"content", json::array({{{"type", "text"}, {"text", "The user said no."}}})}}})}});
  auto third = json::parse(post("/v1/messages", req).body);
  EXPECT_EQ(third["content"][0]["text"], "Done.\nmade it\nThe user said no.");
  EXPECT_EQ(third["stop_reason"], "end_turn");
}

// The picture's command, run as the agent's shell would, leaves a PNG under
// the name asked for, whatever the name holds.
TEST_F(ModelAPI, APictureIsACommandThatWritesOne) {
  test::TempDir dir("modelapi-picture-");
  // An empty name must fall back to shot.png. The other holds a space and an apostrophe, which
  // would split or end a shell word if the command didn't quote them.
  for (std::string name : {"", "it's here.png"}) {
    json req = {{"model", "m"},
                {"tools", json::array({kBash})},
                {"messages", json::array({{{"role", "user"}, {"content", "[[picture " + name + "]]"}}})}};
    auto answer = json::parse(post("/v1/messages", req).body);
    ASSERT_EQ(answer["content"][1]["name"], "Bash") << answer.dump();
    std::string command = answer["content"][1]["input"]["command"];
    // The command names its file relative to the working directory, so running it in the temporary
    // directory is what puts the picture where the test reads it.
    auto ran = base::proc::Run(base::Context::Background(),
                               {.path = "/bin/sh", .args = {"-c", command}, .dir = dir.path}, std::chrono::seconds(10));
    ASSERT_TRUE(ran && ran->exit.Ok()) << command;
    auto bytes = base::fs::ReadFile(dir / (name.empty() ? "shot.png" : name));
    ASSERT_TRUE(bytes) << name;
    // The first eight bytes are the PNG signature. It holds no zero byte, so comparing with a
    // plain literal covers all of it.
    EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
  }
}

TEST_F(ModelAPI, ResponsesAndChatCallTheirShellTools) {
  // This tool calls its parameter cmd and has no description, so the expected arguments show that
  // the keys follow the offered schema.
  json responses = {
      {"model", "m"},
      {"stream", true},
      {"tools", json::array({{{"type", "function"},
                              {"name", "exec_command"},
                              {"parameters", {{"properties", {{"cmd", {{"type", "string"}}}}}}}}})},
      {"input", json::array({{{"type", "message"},
                              {"role", "user"},
                              {"content", json::array({{{"type", "input_text"}, {"text", "[[run ls]]"}}})}}})}};
  auto ev = events(post("/v1/responses", responses).body);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["type"], "response.completed");
  // The closing event carries the whole response, so the call can be read from there without
  // piecing deltas together.
  json call = ev.back()["response"]["output"].back();
  EXPECT_EQ(call["type"], "function_call");
  EXPECT_EQ(json::parse(call["arguments"].get<std::string>()), (json{{"cmd", "ls"}}));
  // The call goes back into the input with its output, tied by call_id. The next post leaves out
  // /v1, which checks that the shorter path answers too.
  responses["input"].push_back(call);
  responses["input"].push_back({{"type", "function_call_output"}, {"call_id", call["call_id"]}, {"output", "a\nb"}});
  ev = events(post("/responses", responses).body);
  EXPECT_EQ(ev.back()["response"]["output"][0]["content"][0]["text"], "Done.\na\nb");

  // Here the tool's name and parameters sit one level down, under "function", and a system message
  // comes before the prompt that holds the directive.
  json chat = {
      {"model", "m"},
      {"stream", true},
      {"tools",
       json::array({{{"type", "function"},
                     {"function",
                      {{"name", "bash"}, {"parameters", {{"properties", {{"command", {{"type", "string"}}}}}}}}}}})},
      {"messages", json::array({{{"role", "system"}, {"content", "be brief"}},
                                {{"role", "user"}, {"content", "[[write notes.txt|hello]]"}}})}};
  ev = events(post("/v1/chat/completions", chat).body);
  json fn;
  for (auto& e : ev)
    if (e["choices"][0]["delta"].contains("tool_calls")) fn = e["choices"][0]["delta"]["tool_calls"][0]["function"];
  EXPECT_EQ(fn["name"], "bash");
  // The directive splits at the bar into file name and text. Passing the text as an argument to
  // '%s' keeps printf from reading it as a format.
  EXPECT_EQ(json::parse(fn["arguments"].get<std::string>())["command"], "printf '%s' 'hello' > 'notes.txt'");
  EXPECT_EQ(ev.back()["choices"][0]["finish_reason"], "tool_calls");
}

TEST_F(ModelAPI, RequestsWithoutToolsAndPromptsWithoutDirectives) {
  // With no tools offered, even a directive gets plain text. The command is only prompt text here;
  // nothing in this test runs it.
  json plain = {{"model", "m"}, {"messages", json::array({{{"role", "user"}, {"content", "[[run rm -rf /]]"}}})}};
  EXPECT_EQ(json::parse(post("/v1/messages", plain).body)["content"][0]["text"], "Ovrin test.");
  plain["tools"] = json::array({kBash});
  plain["messages"][0]["content"] = "hello";
  EXPECT_EQ(json::parse(post("/v1/messages", plain).body)["content"][0]["text"], "Scripted reply.");
  // An error status is still a response, so post's own check passes and the 404 can be compared.
  EXPECT_EQ(post("/v1/nothing", plain).status, 404);
}

}  // namespace
