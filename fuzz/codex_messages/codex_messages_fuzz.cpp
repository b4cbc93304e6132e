// Codex's application-server output as the adapter reads it: the input is
// what Codex writes, one JSON-RPC message a line, fed to one run's
// conversation (isolated or not, with a resumed thread or not, the user
// allowing or refusing, as the bits of the first byte say). Whatever Codex writes, the
// runner answers each request with the request's id and a result or an
// error, sends its own requests only with their fixed ids, asks the user only
// with a label and an input that is a JSON object, interrupts only a turn it
// knows, and reports only events the service can take. Each line is also
// read as an account, and each text as a command a shell wrapper runs.
#include "fuzz/support.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/program/codex.h"

namespace {

using namespace ovrin;
using program::Event;
using program::json;

constexpr size_t kMaxPicture = 10 * 1024 * 1024;

void checkEvent(const Event& e) {
  OVRIN_CHECK(e.Kind == "text" || e.Kind == "tool" || e.Kind == "image", "an event of kind {}", fuzz::Show(e.Kind));
  OVRIN_CHECK(base::IsValidUTF8(e.Body), "a {} event's body is not UTF-8: {}", e.Kind, fuzz::Show(e.Body));
  if (e.Kind != "image") OVRIN_CHECK(!base::TrimSpace(e.Body).empty(), "a blank {} event", e.Kind);
  if (e.Kind == "image") {
    OVRIN_CHECK(e.Picture.has_value(), "an image event without a picture");
    bool data = !e.Picture->Data.empty() && e.Picture->Data.size() <= kMaxPicture;
    OVRIN_CHECK(data != !e.Picture->Path.empty(), "a picture with {} bytes and the path {}", e.Picture->Data.size(),
                fuzz::Show(e.Picture->Path));
  } else {
    OVRIN_CHECK(!e.Picture, "a {} event with a picture", e.Kind);
  }
}

// A message the runner sends: well formed, and either one of its own
// requests (fixed ids) or an answer to one of Codex's.
void checkSent(const json& m, const std::vector<std::string>& asked) {
  std::string text;
  try {
    text = m.dump();
  } catch (const json::exception&) {
    OVRIN_CHECK(false, "a message that cannot be written");
  }
  OVRIN_CHECK(m.is_object() && m.value("jsonrpc", "") == "2.0", "a message without its version: {}", fuzz::Show(text));
  if (m.contains("method")) {
    std::string method = m["method"];
    if (method == "initialized") return;
    OVRIN_CHECK(m.contains("id") && m["id"].is_number_integer(), "a request without its id: {}", fuzz::Show(text));
    int id = m["id"];
    static const std::vector<std::pair<int, std::string>> fixed = {{1, "initialize"},   {2, "config/read"},
                                                                   {3, "thread/start"}, {3, "thread/resume"},
                                                                   {4, "turn/start"},   {5, "turn/interrupt"}};
    OVRIN_CHECK(std::find(fixed.begin(), fixed.end(), std::pair(id, method)) != fixed.end(), "request {} is {}", id,
                fuzz::Show(method));
    if (method == "turn/start") OVRIN_CHECK(!m["params"].value("threadId", "").empty(), "a turn for no thread");
    return;
  }
  OVRIN_CHECK(m.contains("result") != m.contains("error"), "an answer with neither or both: {}", fuzz::Show(text));
  std::string id = m.contains("id") ? m["id"].dump() : "";
  OVRIN_CHECK(std::find(asked.begin(), asked.end(), id) != asked.end(), "an answer to {} that Codex never asked",
              fuzz::Show(id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::string_view in = fuzz::Text(data + 1, size - 1);

  program::Request req;
  req.Dir = "/work/task";
  req.Prompt = "do it";
  req.Context = "be careful";
  req.MCPURL = "http://127.0.0.1:9/mcp";
  req.Token = "task-token";
  req.Isolated = flags & 1;
  if (flags & 2) req.SessionID = "th-old";
  bool allow = flags & 4;
  req.Ask = [&](const base::Context&, const std::string& id, const std::string& label, const std::string& input) {
    OVRIN_CHECK(base::StartsWith(id, "codex-") && id.size() > 6, "asked as {}", fuzz::Show(id));
    OVRIN_CHECK(!label.empty(), "asked with no label");
    base::json::Value v;
    OVRIN_CHECK(base::json::Parse(input, v) && v.kind() == base::json::Kind::Object, "asked about {}",
                fuzz::Show(input));
    return std::pair<bool, std::string>(allow, allow ? "" : "No.");
  };

  std::vector<json> sent;
  program::Send send = [&](const json& m) { sent.push_back(m); };
  std::vector<std::string> sessions;
  std::vector<Event> events;
  program::codexConversation conv(
      req, base::Context::Background(), [&](const std::string& s) { sessions.push_back(s); },
      [&](const Event& e) { events.push_back(e); }, [](std::function<void()> work) { work(); });

  conv.Start(send);
  std::vector<std::string> asked;  // ids of Codex's requests, as JSON
  bool finished = false;
  for (size_t start = 0; start < in.size() && !finished;) {
    size_t nl = in.find('\n', start);
    size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
    std::string_view line = in.substr(start, end - start);
    start = end;

    program::codexMessage m;
    if (program::readCodexMessage(line, m) && !m.Method.empty() && !m.ID.empty()) {
      asked.push_back(program::decodeRaw(m.ID).dump());
    }
    finished = conv.Line(line, send);
    if (auto stop = conv.Stop()) {
      OVRIN_CHECK(!(*stop)["params"].value("turnId", "").empty() && !conv.Thread().empty(), "an interrupt of no turn");
    }
    (void)program::codexAccount(line);
  }
  for (const auto& m : sent) checkSent(m, asked);
  for (const auto& s : sessions)
    OVRIN_CHECK(!s.empty() && s == conv.Thread(), "the session {} reported", fuzz::Show(s));
  OVRIN_CHECK(sessions.size() <= 1, "{} sessions reported for one thread", sessions.size());
  for (const auto& e : events) checkEvent(e);
  if (conv.Failure())
    OVRIN_CHECK(base::StartsWith(conv.Failure()->Text(), "Codex"), "the failure {}", conv.Failure()->Text());

  // A command shown for a wrapped one is never longer than what Codex said.
  std::string shown = program::unwrapShell(in);
  OVRIN_CHECK(shown.size() <= in.size(), "{} shown as the longer {}", fuzz::Show(in), fuzz::Show(shown));
  std::string label = program::codexAccount(in);
  OVRIN_CHECK(base::IsValidUTF8(label), "an account label that is not UTF-8");
  return 0;
}
