// One conversation with Pi in its RPC mode: the state question that starts
// it, the prompt once the extension is known to ask, progress events, the
// confirmations the extension asks for, and the end of the work.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/program/pi.h"

namespace ovrin::program {

namespace {

namespace rj = base::json;

// Drives one conversation from Pi's output lines, which Line decodes and hands on by type. A
// status request from the extension sets ready_, the successful answer to the state question then
// sends the prompt, and "agent_settled" or the prompt's own answer ends the work. On the way,
// finished messages fill out_ and raise events. Confirmations are answered at once or on threads
// of asking_, which is why questions_ must be cancelled before the stream is destroyed.
constexpr std::string_view kTitle = "ovrin-runner";        // the extension's confirmations
constexpr std::string_view kReady = "ovrin-runner";        // its status once it is set up
constexpr std::string_view kNotes = "ovrin-runner-notes";  // its status when the MCP tools failed
constexpr std::string_view kOurPrefix = "ovrin_";

// A line from Pi, as far as the runner reads it. A field of another kind
// than these fails the whole line, as a record decoder would.
struct piLine {
  std::string type, id, error, method, title, statusKey, statusText, toolName, parentToolCallId;
  bool success = false;
  std::string sessionId, disposition;  // of "data"
  // Kept undecoded, because their shape depends on the line's type; the handler that needs one
  // takes its raw text.
  rj::Value args, message;
};

// Unknown keys return true and are skipped, so new fields in Pi's lines do no harm, while a known
// key of the wrong kind fails the line and Line then ignores it.
bool decodeLine(std::string_view text, piLine& l) {
  rj::Value root;
  if (!rj::Parse(text, root) || !rj::ObjectOrNull(root)) return false;
  return rj::Members(root, [&](std::string_view key, rj::Value v) {
    if (key == "type") return rj::String(v, l.type);
    if (key == "id") return rj::String(v, l.id);
    if (key == "success") return rj::Bool(v, l.success);
    if (key == "error") return rj::String(v, l.error);
    if (key == "method") return rj::String(v, l.method);
    if (key == "title") return rj::String(v, l.title);
    if (key == "statusKey") return rj::String(v, l.statusKey);
    if (key == "statusText") return rj::String(v, l.statusText);
    if (key == "toolName") return rj::String(v, l.toolName);
    if (key == "parentToolCallId") return rj::String(v, l.parentToolCallId);
    if (key == "args") l.args = v;
    if (key == "message") l.message = v;
    if (key == "data") {
      if (!rj::ObjectOrNull(v)) return false;
      return rj::Members(v, [&](std::string_view k, rj::Value d) {
        if (k == "sessionId") return rj::String(d, l.sessionId);
        if (k == "disposition") return rj::String(d, l.disposition);
        return true;
      });
    }
    return true;
  });
}

// A finished message: "message" of a "message_end" line.
struct piMessage {
  std::string role, stopReason, errorMessage, toolName;
  rj::Value content;
};

bool decodeMessage(rj::Value v, piMessage& m) {
  // A "message_end" line without a message arrives here as a missing value and is dropped.
  if (v.Missing() || !rj::ObjectOrNull(v)) return false;
  return rj::Members(v, [&](std::string_view key, rj::Value f) {
    if (key == "role") return rj::String(f, m.role);
    if (key == "stopReason") return rj::String(f, m.stopReason);
    if (key == "errorMessage") return rj::String(f, m.errorMessage);
    if (key == "toolName") return rj::String(f, m.toolName);
    if (key == "content") m.content = f;
    return true;
  });
}

// The texts of an assistant message's blocks that say something, in order;
// nothing when the content is not a list of blocks.
std::vector<std::string> assistantTexts(rj::Value content) {
  std::vector<std::string> texts;
  if (!rj::ArrayOrNull(content)) return {};
  bool ok = rj::Elements(content, [&](rj::Value block) {
    if (!rj::ObjectOrNull(block)) return false;
    std::string type, text;
    bool fine = rj::Members(block, [&](std::string_view key, rj::Value f) {
      if (key == "type") return rj::String(f, type);
      if (key == "text") return rj::String(f, text);
      return true;
    });
    if (fine && type == "text" && !base::TrimSpace(text).empty()) texts.push_back(std::move(text));
    return fine;
  });
  return ok ? texts : std::vector<std::string>{};
}

// The question a confirmation of the extension carries.
struct piQuestion {
  std::string id, tool;
  std::string input;  // raw JSON
};

bool decodeQuestion(std::string_view text, piQuestion& q) {
  rj::Value root;
  if (!rj::Parse(text, root) || !rj::ObjectOrNull(root)) return false;
  return rj::Members(root, [&](std::string_view key, rj::Value v) {
    if (key == "id") return rj::String(v, q.id);
    if (key == "tool") return rj::String(v, q.tool);
    // Copied out as raw JSON, because the question may move to a thread that outlives the line it
    // came from.
    if (key == "input") q.input = std::string(v.Raw());
    return true;
  });
}

// The id repeats that of the request, which is how an answer finds its question when several are
// open.
json uiAnswer(const std::string& id, bool confirmed) {
  json j = json::object();
  j["type"] = "extension_ui_response";
  j["id"] = id;
  j["confirmed"] = confirmed;
  return j;
}

}  // namespace

std::string piToolName(std::string_view tool) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"bash", "Bash"}, {"read", "Read"},          {"write", "Write"},
      {"edit", "Edit"}, {"web_fetch", "WebFetch"}, {"web_search", "WebSearch"}};
  for (const auto& [name, shown] : kNames) {
    if (tool == name) return std::string(shown);
  }
  return std::string(tool);
}

// The prefix the extension puts before its tools is cut off, so "ovrin_search" is shown as
// "search".
std::string piLabel(std::string_view tool, std::string_view args) {
  std::string name = piToolName(tool);
  if (base::StartsWith(name, kOurPrefix)) name.erase(0, kOurPrefix.size());
  return labelWith(std::move(name), args, {"command", "path", "pattern", "query", "url", "title"});
}

// Empty callbacks become functions that do nothing, so the handlers call them unchecked. ask_
// stays as given, and confirm tests it.
piStream::piStream(const Request& req, base::Context questions, SessionFn onSession, EventFn onEvent)
    : dir_(req.Dir),
      prompt_(req.Prompt),
      ask_(req.Ask),
      questions_(std::move(questions)),
      onSession_(onSession ? std::move(onSession) : SessionFn([](const std::string&) {})),
      onEvent_(onEvent ? std::move(onEvent) : EventFn([](const Event&) {})) {}

// Waits for open questions while the other members still exist. Unless questions_ is cancelled
// first, this can last until the user has answered.
piStream::~piStream() { asking_.Wait(); }

// The id "state" is what response() looks for when the answer comes back.
json piStream::Start() {
  json j = json::object();
  j["id"] = "state";
  j["type"] = "get_state";
  return j;
}

json piStream::Stop() {
  json j = json::object();
  j["type"] = "abort";
  return j;
}

// Clears the result too, so a failure is not returned together with text from an earlier message.
// The session id stays.
void piStream::fail(std::string_view text) {
  out_.Err = base::Error(fmt::format("Pi: {}", text));
  out_.Result.clear();
}

bool piStream::Line(std::string_view text, const Send& send) {
  piLine l;
  if (!decodeLine(text, l)) return false;
  if (l.type == "response") return response(l.id, l.success, l.error, l.sessionId, l.disposition, send);
  if (l.type == "message_end") {
    messageEnd(l.message.Raw());
  } else if (l.type == "agent_settled") {
    // A report that comes before the extension is ready does not end the conversation, since no
    // prompt can have been sent yet.
    return ready_;
  } else if (l.type == "extension_ui_request") {
    uiRequest(l.id, l.method, l.title, l.message.Raw(), l.statusKey, l.statusText, send);
  } else if (l.type == "tool_execution_start" && l.parentToolCallId.empty()) {
    // Calls of sub-agents (with a parent) stay inside them.
    onEvent_(Event{.Kind = "tool", .Body = piLabel(l.toolName, l.args.Raw()), .Picture = {}});
  }
  return false;
}

bool piStream::response(std::string_view id, bool success, const std::string& error, const std::string& session,
                        const std::string& disposition, const Send& send) {
  // Only these two requests matter to the outcome; a failed answer with another id changes
  // nothing.
  if ((id == "state" || id == "prompt") && !success) {
    fail(error);
    return true;
  }
  if (id == "state") {
    // The extension's status line must have been handled before this answer. Without it tool calls
    // would run unasked, so the prompt is withheld.
    if (!ready_) {
      fail("it did not load what makes it ask, so nothing was started. Update Pi and try again");
      return true;
    }
    // The session is recorded and announced before the prompt goes out, so the caller knows it
    // even when the work fails later.
    out_.SessionID = session;
    if (!session.empty()) onSession_(session);
    json prompt = json::object();
    prompt["id"] = "prompt";
    prompt["type"] = "prompt";
    // JSON text must be valid UTF-8, and the JSON library by default throws when it writes a
    // string that is not.
    prompt["message"] = base::ValidUTF8(prompt_);
    send(prompt);
    return false;
  }
  if (id == "prompt") {
    // Nothing further is awaited here: the conversation ends with whatever out_ holds. Other
    // non-empty dispositions wait for "agent_settled".
    if (disposition == "handled") return true;
    // A Pi that does not say what became of a prompt does not say when its
    // work is done either: waiting for that would never end.
    if (disposition.empty()) {
      send(Stop());
      fail(fmt::format("it is too old to drive, so it was stopped. Install {} and try again", kPiPackage));
      return true;
    }
  }
  return false;
}

void piStream::messageEnd(std::string_view message) {
  piMessage m;
  if (!decodeMessage(rj::Value(message), m)) return;
  if (m.role == "toolResult") {
    std::string caption = m.toolName.empty() ? "Picture" : "Picture from " + m.toolName;
    for (auto& p : mcpPictures(m.content.Raw()))
      onEvent_(Event{.Kind = "image", .Body = caption, .Picture = std::move(p)});
  } else if (m.role == "assistant") {
    // The latest assistant message decides the outcome. After an "error" message, one that says
    // "Done" removes the error and makes "Done" the result; a failed one clears the result again.
    out_.Err.reset();
    if (m.stopReason == "error" || m.stopReason == "aborted") fail(m.errorMessage);
    auto texts = assistantTexts(m.content);
    if (texts.empty()) return;
    std::string said = base::Join(texts, "\n\n");
    // Text of a failed message is still shown as an event but does not become the result.
    onEvent_(Event{.Kind = "text", .Body = said, .Picture = {}});
    if (!out_.Err) out_.Result = std::move(said);
  }
}

void piStream::uiRequest(const std::string& id, const std::string& method, const std::string& title,
                         std::string_view message, const std::string& statusKey, const std::string& statusText,
                         const Send& send) {
  // These ask for typed or chosen input, which the runner does not collect, so they are answered
  // as cancelled straight away.
  if (method == "input" || method == "editor" || method == "select") {
    json j = json::object();
    j["type"] = "extension_ui_response";
    j["id"] = id;
    j["cancelled"] = true;
    send(j);
  } else if (method == "confirm") {
    confirm(id, title, message, send);
  } else if (method == "setStatus") {
    if (statusKey == kReady) {
      // The key alone counts, not the status text. A notice under the other key leaves this flag
      // alone, so a run without the MCP tools can still go on.
      ready_ = true;
    } else if (statusKey == kNotes) {
      onEvent_(Event{
          .Kind = "notice", .Body = "Pi could not reach your notes and files in Ovrin: " + statusText, .Picture = {}});
    }
  }
}

void piStream::confirm(const std::string& id, const std::string& title, std::string_view message, const Send& send) {
  rj::Value text(message);
  piQuestion q;
  // The message is JSON twice over: a JSON string whose content is the question object. The kind
  // is tested before decoding, and a foreign title, a malformed question or one without a tool is
  // refused.
  if (title != kTitle || text.kind() != rj::Kind::String || !decodeQuestion(rj::Decode(text), q) || q.tool.empty()) {
    send(uiAnswer(id, false));
    return;
  }
  // Calls within the folder rules are confirmed without troubling the user.
  if (piAllows(dir_, q.tool, q.input)) {
    send(uiAnswer(id, true));
    return;
  }
  // With nobody to ask, the answer is no.
  if (!ask_) {
    send(uiAnswer(id, false));
    return;
  }
  // Asking on a thread lets Line return, so Pi's further output is handled while the user decides.
  // Everything is captured by value because the arguments end with this call. Answers may go out
  // in another order than the questions came, and from other threads than the one reading lines.
  asking_.Go([ask = ask_, ctx = questions_, id, q = std::move(q), send] {
    bool allowed = ask(ctx, q.id, piToolName(q.tool), q.input).first;
    send(uiAnswer(id, allowed));
  });
}

}  // namespace ovrin::program
