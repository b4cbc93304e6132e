// OpenCode's side of an ACP conversation as the adapter reads it: the input
// is the agent's standard output, one JSON-RPC message a line, fed to the
// conversation of a run as OpenCode 2 and as OpenCode 1 (questions answered
// at once, alternately allowed and refused). Whatever it says, every event is
// one the service can take, every message sent back is one JSON-RPC object
// with an id the agent gave or one of the runner's three, no more than twenty
// prompts go out, nothing is handled after the conversation is over, and a
// failure is the adapter's own text without a result. Each line is also read
// as OpenCode's settings, both versions, and the rules made from them are
// written as OpenCode 1's permission object.
#include "fuzz/agent_event.h"
#include "fuzz/support.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/program/opencode.h"

namespace {

using namespace ovrin;
using program::Event;
using program::json;

void checkEvent(const Event& e) {
  fuzz::CheckEvent(e);
  if (e.Kind == "text") {
    OVRIN_CHECK(base::TrimSpace(e.Body) == e.Body, "a text event {} not trimmed", fuzz::Show(e.Body));
    OVRIN_CHECK(e.Body.size() <= (1 << 20), "a text event of {} bytes", e.Body.size());
  }
}

void converse(const std::vector<std::string_view>& lines, bool v1) {
  int questions = 0, prompts = 0;
  std::vector<std::string> ids;  // the ids of the agent's requests
  program::Request req{.Dir = "/w",
                       .Prompt = "Do it.",
                       .SessionID = v1 ? "ses_old" : "",
                       .Token = "tok-fuzz",
                       .MCPURL = "http://svc/mcp",
                       .Isolated = v1};
  req.Ask = [&](const base::Context&, const std::string&, const std::string& label, const std::string& input) {
    OVRIN_CHECK(!label.empty() && base::IsValidUTF8(label), "asked with the label {}", fuzz::Show(label));
    OVRIN_CHECK(base::json::Valid(input), "asked with input that is not JSON: {}", fuzz::Show(input));
    bool allow = questions++ % 2 == 0;
    return std::pair<bool, std::string>(allow, allow ? "" : "No.");
  };
  program::openCodeChat chat({.req = req,
                              .v1 = v1,
                              .task = base::Context::Background(),
                              .questions = base::Context::Background(),
                              .onEvent = checkEvent,
                              .firstPromptWait = std::chrono::milliseconds(0)});
  program::Send send = [&](const json& m) {
    std::string text = m.dump();  // what goes to the agent must encode
    OVRIN_CHECK(m.is_object() && m.value("jsonrpc", "") == "2.0", "sent {}", fuzz::Show(text));
    if (m.contains("method")) {
      std::string method = m["method"];
      if (method == "session/cancel") return;
      int id = m["id"];
      OVRIN_CHECK(id >= 1 && id <= 3, "a request with id {}", id);
      if (method == "session/prompt") OVRIN_CHECK(++prompts <= 20, "prompt number {}", prompts);
    } else {
      OVRIN_CHECK(m.contains("id") && (m.contains("result") != m.contains("error")), "an answer {}", fuzz::Show(text));
      ids.push_back(m["id"].dump());
    }
  };
  chat.Start(send);
  bool done = false;
  for (auto line : lines) {
    OVRIN_CHECK(!done, "a line handled after the end");
    done = chat.Line(line, send);
    if (done) break;
  }
  const program::Outcome& out = chat.Result();
  OVRIN_CHECK(base::IsValidUTF8(out.Result) && base::IsValidUTF8(out.SessionID), "an outcome that is not UTF-8");
  if (out.Err) {
    OVRIN_CHECK(base::StartsWith(out.Err->Text(), "OpenCode: ") && out.Result.empty(), "failed with {} and a result",
                fuzz::Show(out.Err->Text()));
    OVRIN_CHECK(done, "failed but not over");
  }
  if (auto stop = chat.Stop()) OVRIN_CHECK((*stop)["method"] == "session/cancel", "stopped with {}", stop->dump());
}

void settings(std::string_view line) {
  if (auto rules = program::openCodeOwnRules(line)) {
    auto all = program::openCodeRules(*rules, true);
    OVRIN_CHECK(all.size() == rules->size() + 22, "{} rules from {} of the user's", all.size(), rules->size());
    (void)program::openCodeV2Config(all, "/p/context.md", true).dump();
  }
  if (auto own = program::openCodeV1Own(line)) {
    json config = program::openCodeV1Config(*own, "/p/context.md", true);
    const json& permission = config["agent"]["ovrin"]["permission"];
    // Ours come first; the question and, isolated, the execute denial end their keys.
    auto denies = [&](const char* key) {
      const json& v = permission[key];
      return v == "deny" || (v.is_object() && v.back() == "deny" && (--v.end()).key() == "*");
    };
    OVRIN_CHECK(permission.is_object() && permission.begin().key() == "*" && denies("question") && denies("execute"),
                "OpenCode 1's rules {}", fuzz::Show(permission.dump()));
    for (const auto& name : own->subagents) {
      OVRIN_CHECK(config["agent"][name]["permission"] == permission, "the subagent {} has other rules",
                  fuzz::Show(name));
    }
    for (const auto& name : own->servers) OVRIN_CHECK(config["mcp"][name]["enabled"] == false, "a server left on");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < in.size();) {
    size_t nl = in.find('\n', start);
    size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
    lines.push_back(in.substr(start, end - start));
    start = end;
  }
  converse(lines, false);
  converse(lines, true);
  for (auto line : lines) settings(line);
  settings(in);
  return 0;
}
