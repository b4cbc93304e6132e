// OpenCode's side of a run: the Agent Client Protocol conversation over its
// standard input and output, the permission questions it asks, and what its
// session updates show.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/program/opencode.h"

namespace ovrin::program {

namespace {

namespace js = base::json;

// The most of one message's text that is kept; the rest of a message that
// long is dropped.
constexpr size_t kTextLimit = 1 << 20;
// Prompts in one run, follow-ups after refusals included.
constexpr int kMaxPrompts = 20;

// One JSON-RPC message as read.
struct rpc {
  js::Value id, params, result;
  std::string method;
  bool failed = false;  // an "error" object came
  std::string message;  // its "message"
};

// Decodes a line the way a record decoder does: a member of the wrong kind
// fails the whole line.
bool decodeRPC(std::string_view line, rpc& m) {
  // A line that is not a JSON object gives false, and Line then skips it without ending the run.
  js::Value root;
  if (!js::Parse(line, root) || root.kind() != js::Kind::Object) return false;
  return js::Members(root, [&](std::string_view key, js::Value v) {
    if (key == "id") {
      // The id is kept in whatever kind it came, because a request's id must go back unchanged and
      // Line compares the raw text of an answer's id.
      m.id = v;
    } else if (key == "method") {
      return js::String(v, m.method);
    } else if (key == "params") {
      m.params = v;
    } else if (key == "result") {
      m.result = v;
    } else if (key == "error") {
      // An "error" of null passes and leaves failed false, so an answer that carries both "result"
      // and a null "error" still counts as a success.
      if (!js::ObjectOrNull(v)) return false;
      m.failed = v.kind() == js::Kind::Object;
      m.message.clear();
      return js::Members(v, [&](std::string_view k, js::Value e) {
        if (k == "message") return js::String(e, m.message);
        if (k == "code") return e.kind() == js::Kind::Number || e.IsNull();
        return true;
      });
    }
    return true;
  });
}

// The value of the last member named key, or Missing.
js::Value member(js::Value object, std::string_view key) {
  // The walk does not stop at a match, so a repeated key yields its last value, as the decoders
  // here do by overwriting.
  js::Value found;
  js::Members(object, [&](std::string_view k, js::Value v) {
    if (k == key) found = v;
    return true;
  });
  return found;
}

bool hasMember(js::Value object, std::string_view key) {
  bool found = false;
  js::Members(object, [&](std::string_view k, js::Value) {
    found = found || k == key;
    return !found;
  });
  return found;
}

// A raw JSON value as a value to write back (an id exactly as it came).
json rawValue(js::Value v) {
  if (v.Missing()) return nullptr;
  // With exceptions switched off, text that does not parse gives a discarded value instead of a
  // throw.
  return json::parse(v.Raw(), nullptr, false);
}

// The ids are fixed by step: 1 for initialize, 2 for opening the session, 3 for every prompt. Line
// tells the answers apart by them, so a new kind of call needs an id of its own.
json rpcCall(int id, const char* method, json params) {
  json m = json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  m["params"] = std::move(params);
  return m;
}

// Reads the fields of a tool call; false when one has the wrong kind.
bool decodeCall(js::Value v, openCodeCall& c) {
  // A null or empty object passes and leaves the fields as they were, so callers must cope with an
  // empty ID, Title or Kind.
  if (!js::ObjectOrNull(v)) return false;
  return js::Members(v, [&](std::string_view key, js::Value m) {
    if (key == "toolCallId") return js::String(m, c.ID);
    if (key == "name") return js::String(m, c.Name);
    if (key == "title") return js::String(m, c.Title);
    if (key == "kind") return js::String(m, c.Kind);
    if (key == "rawInput") c.RawInput = m.IsNull() ? std::string() : std::string(m.Raw());
    return true;
  });
}

// A session update: the tool call's fields and the update's own.
struct sessionUpdate {
  openCodeCall call;
  // This kind is the update's "sessionUpdate" value; the tool's own "kind" lands in call.Kind.
  std::string kind, status, messageID;
  js::Value content;
  bool child = false;  // "_meta" names a child session
};

bool decodeUpdate(js::Value params, sessionUpdate& u) {
  if (!js::ObjectOrNull(params)) return false;
  js::Value update = member(params, "update");
  // The same object is read twice, first for the tool call's fields and then for the update's own.
  // A tool field of the wrong kind therefore drops the update even when it is a message chunk.
  if (!js::ObjectOrNull(update) || !decodeCall(update, u.call)) return false;
  return js::Members(update, [&](std::string_view key, js::Value m) {
    if (key == "sessionUpdate") return js::String(m, u.kind);
    if (key == "status") return js::String(m, u.status);
    if (key == "messageId") return js::String(m, u.messageID);
    if (key == "content") u.content = m;
    if (key == "_meta") {
      if (!js::ObjectOrNull(m)) return false;
      // The key's presence alone marks a child session, whatever its value; update then ignores
      // the whole message.
      u.child = hasMember(m, "opencode/child-session");
    }
    return true;
  });
}

std::string labelOf(std::string_view key, std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  for (const auto& [k, label] : table) {
    if (k == key) return std::string(label);
  }
  // An empty label means no match, which openCodeLabel takes as a sign to fall back to the raw
  // field.
  return {};
}

// Tools by their OpenCode 2 names.
std::string nameLabel(std::string_view name) {
  return labelOf(name, {{"shell", "Bash"},
                        {"read", "Read"},
                        {"write", "Write"},
                        {"edit", "Edit"},
                        {"patch", "Edit"},
                        {"webfetch", "WebFetch"},
                        {"websearch", "WebSearch"}});
}

// Tools by the kind OpenCode 1 gives them.
std::string kindLabel(std::string_view kind) {
  return labelOf(kind, {{"execute", "Bash"},
                        {"read", "Read"},
                        {"edit", "Edit"},
                        {"delete", "Delete"},
                        {"move", "Move"},
                        {"search", "Search"},
                        {"fetch", "WebFetch"},
                        {"think", "Task"}});
}

bool emptyInput(std::string_view raw) {
  js::Value v;
  // Absent, unreadable and null input all count as empty, and so does {}. Other kinds, even [] or
  // 0, count as input and are shown as they are.
  if (raw.empty() || !js::Parse(raw, v) || v.IsNull()) return true;
  if (v.kind() != js::Kind::Object) return false;
  bool any = false;
  js::Members(v, [&](std::string_view, js::Value) {
    any = true;
    return false;
  });
  return !any;
}

}  // namespace

std::string openCodeLabel(const openCodeCall& call, bool v1) {
  if (v1) {
    // A known kind wins over the title: kind "execute" with title "ls -l" gives "Bash". With an
    // unknown kind and no name, the label would be "ls -l" itself.
    if (auto label = kindLabel(call.Kind); !label.empty()) return label;
    for (const std::string* field : {&call.Name, &call.Title, &call.Kind}) {
      if (!field->empty()) return *field;
    }
    return "a tool";
  }
  // The first field that is not empty decides, even when it has no entry in the table: name
  // "shell" gives "Bash", while name "lookup" with kind "read" stays "lookup".
  for (const std::string* field : {&call.Name, &call.Title, &call.Kind}) {
    if (field->empty()) continue;
    if (auto label = nameLabel(*field); !label.empty()) return label;
    return *field;
  }
  return "a tool";
}

std::vector<Picture> acpPictures(std::string_view content) {
  js::Value root;
  if (!js::Parse(content, root) || !js::ArrayOrNull(root)) return {};
  std::vector<std::string_view> blocks;
  bool ok = js::Elements(root, [&](js::Value v) {
    if (!js::ObjectOrNull(v)) return false;
    std::string type;
    js::Value inner;
    bool fields = js::Members(v, [&](std::string_view key, js::Value m) {
      if (key == "type") return js::String(m, type);
      if (key == "content") inner = m;
      return true;
    });
    // ACP wraps a content block as {"type":"content","content":{...}}. Only the inner block is
    // kept, as that is the form mcpPictures reads; entries of other types are passed over.
    if (fields && type == "content" && !inner.Missing() && !inner.IsNull()) blocks.push_back(inner.Raw());
    return fields;
  });
  // One malformed entry makes the walk fail, and then no picture of the list is used.
  if (!ok || blocks.empty()) return {};
  std::string list = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) list += ',';
    list += blocks[i];
  }
  list += ']';
  return mcpPictures(list);
}

json openCodeAnswer(const base::Context& ctx, const Asker& ask, std::string_view params, bool v1,
                    const base::Queue<std::string>& refusals) {
  json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  js::Value root;
  if (!js::Parse(params, root) || root.kind() != js::Kind::Object) return cancelled;
  js::Value toolCall;
  std::vector<std::pair<std::string, std::string>> options;  // id, kind
  bool ok = js::Members(root, [&](std::string_view key, js::Value v) {
    if (key == "toolCall") {
      if (!js::ObjectOrNull(v)) return false;
      toolCall = v;
    } else if (key == "options") {
      if (!js::ArrayOrNull(v)) return false;
      // A repeated "options" member replaces the earlier list instead of adding to it.
      options.clear();
      return js::Elements(v, [&](js::Value o) {
        if (!js::ObjectOrNull(o)) return false;
        std::string id, kind;
        bool fields = js::Members(o, [&](std::string_view k, js::Value m) {
          if (k == "optionId") return js::String(m, id);
          if (k == "kind") return js::String(m, kind);
          return true;
        });
        options.emplace_back(std::move(id), std::move(kind));
        return fields;
      });
    }
    return true;
  });
  openCodeCall call;
  if (!ok || !decodeCall(toolCall, call)) return cancelled;  // not understood: nothing is allowed

  // With no usable input the question carries the whole tool call instead, so the person asked
  // still sees what it is about.
  std::string input =
      emptyInput(call.RawInput) ? std::string(toolCall.Missing() ? "null" : toolCall.Raw()) : call.RawInput;
  auto [allowed, message] = ask(ctx, call.ID, openCodeLabel(call, v1), input);
  // The message is queued before the caller sends the reply. The reply can end the turn, and
  // promptAnswer must then find the refusal waiting.
  if (!allowed) (void)refusals.TryPush(message);
  const std::string_view want = allowed ? "allow_once" : "reject_once";
  // Only the one-time options are ever picked, so an approval never becomes a standing one. If the
  // wanted kind is not offered, the answer is "cancelled", even after an approval.
  for (const auto& [id, kind] : options) {
    if (kind == want) return {{"outcome", {{"outcome", "selected"}, {"optionId", id}}}};
  }
  return cancelled;
}

openCodeChat::openCodeChat(Options o) : o_(std::move(o)) {
  if (!o_.onSession) o_.onSession = [](const std::string&) {};
  if (!o_.onEvent) o_.onEvent = [](const Event&) {};
}

void openCodeChat::Start(const Send& send) {
  json params = {{"protocolVersion", 1},
                 {"clientCapabilities", json::object()},
                 {"clientInfo", {{"name", "ovrin-runner"}, {"version", "1"}}}};
  send(rpcCall(1, "initialize", std::move(params)));
}

std::optional<json> openCodeChat::Stop() const {
  // Until the session request is answered there is no turn to stop. The message has no id because
  // it is a notification; its effect shows in the prompt's answer, with the stop reason
  // "cancelled".
  if (!ready_) return std::nullopt;
  json m = json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = "session/cancel";
  m["params"] = {{"sessionId", out_.SessionID}};
  return m;
}

void openCodeChat::flush() {
  std::string_view text = base::TrimSpace(text_);
  if (!text.empty()) {
    // Each flushed message overwrites the last, so the run's result is its final message that is
    // not blank. Blank text leaves the earlier result in place.
    out_.Result = std::string(text);
    o_.onEvent(Event{.Kind = "text", .Body = out_.Result, .Picture = {}});
  }
  text_.clear();
}

bool openCodeChat::fail(std::string text) {
  out_.Err = base::Error("OpenCode: " + text);
  out_.Result.clear();
  // The constant true means "conversation over", so that Line and promptAnswer can return this
  // call directly.
  return true;
}

void openCodeChat::prompt(const std::string& text, const Send& send) {
  ++prompts_;
  json params = {{"sessionId", out_.SessionID}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}};
  // Prompts can share id 3 because a follow-up goes out only after the previous prompt was
  // answered.
  json message = rpcCall(3, "session/prompt", std::move(params));
  if (prompts_ > 1) {
    send(message);
    return;
  }
  // The first prompt goes out from elsewhere: unless the task is isolated it
  // waits a little first, so that OpenCode has connected the service's tools.
  base::Duration wait = o_.req.Isolated ? base::Duration::zero() : o_.firstPromptWait;
  // Everything is captured by value, since the work may run on another thread after this method
  // has returned.
  auto deliver = [send, message = std::move(message), wait, questions = o_.questions, task = o_.task] {
    if (wait > base::Duration::zero()) (void)base::WaitFirst({On(questions)}, wait);
    // The run may have ended during the wait, so both contexts are checked again before a turn is
    // started.
    if (!task.IsDone() && !questions.IsDone()) send(message);
  };
  if (o_.spawn) {
    o_.spawn(std::move(deliver));
  } else {
    deliver();
  }
}

void openCodeChat::update(js::Value params) {
  sessionUpdate u;
  if (!decodeUpdate(params, u) || u.child) return;
  if (u.kind == "agent_message_chunk") {
    // A new message id closes the message before it. Chunks without an id all join one message
    // until a tool call, a question or the turn's end flushes it.
    if (u.messageID != messageID_) {
      flush();
      messageID_ = u.messageID;
    }
    std::string chunk;
    if (!js::ObjectOrNull(u.content)) return;
    bool ok = js::Members(u.content, [&](std::string_view key, js::Value v) {
      if (key == "text") return js::String(v, chunk);
      return true;
    });
    // Only the room left is filled: with 1,048,570 bytes held, at most 6 more are taken from the
    // chunk.
    if (ok && text_.size() < kTextLimit) text_.append(base::CutBytes(chunk, kTextLimit - text_.size()));
    return;
  }
  if (u.kind != "tool_call" && u.kind != "tool_call_update") return;
  // Text written before the tool call is reported first, which keeps the events in the order
  // things happened.
  flush();
  // The status is tested before the insert, so a pending call is not yet marked as shown. For
  // pending, in_progress, completed, the one event comes at in_progress.
  if (u.status != "pending" && shown_.insert(u.call.ID).second) {
    o_.onEvent(Event{.Kind = "tool", .Body = u.call.Title, .Picture = {}});
  }
  if (u.status == "completed" && !u.content.Missing()) {
    std::string caption = u.call.Title.empty() ? "Picture" : "Picture from " + u.call.Title;
    for (auto& p : acpPictures(u.content.Raw()))
      o_.onEvent(Event{.Kind = "image", .Body = caption, .Picture = std::move(p)});
  }
}

bool openCodeChat::promptAnswer(js::Value result, const Send& send) {
  flush();
  std::string reason;
  if (js::ObjectOrNull(result)) {
    js::Members(result, [&](std::string_view key, js::Value v) {
      // A stop reason of the wrong kind is treated as an empty one, which ends in the failure at
      // the bottom.
      if (key == "stopReason" && !js::String(v, reason)) reason.clear();
      return true;
    });
  }
  // A refusal that ended the turn is told to the agent as the next prompt:
  // the one waiting, the others were about the same turn.
  auto refusal = [&]() -> std::optional<std::string> {
    std::optional<std::string> first = refusals_.TryPop();
    // The rest is drained so that an old refusal cannot be taken for one from the next turn.
    while (refusals_.TryPop()) {
    }
    return first;
  };
  if (reason == "end_turn") {
    // OpenCode 1 ends its turn on a refusal without telling the model.
    if (o_.v1) {
      // At the prompt limit the turn simply counts as finished and keeps its result, whereas a
      // "cancelled" turn at the limit fails.
      if (auto message = refusal(); message && prompts_ < kMaxPrompts) {
        prompt(*message, send);
        return false;
      }
    }
    return true;
  }
  if (reason == "cancelled") {
    // A cancellation that follows the task's own end was asked for, so it is no error.
    if (o_.task.IsDone()) return true;
    if (auto message = refusal(); message && prompts_ < kMaxPrompts) {
      prompt(*message, send);
      return false;
    }
    return fail("the work was cancelled");
  }
  // A reason such as "max_tokens" becomes the error "OpenCode: it stopped: max tokens".
  std::string shown = reason;
  for (auto& c : shown) {
    if (c == '_') c = ' ';
  }
  return fail("it stopped: " + shown);
}

bool openCodeChat::Line(std::string_view line, const Send& send) {
  rpc m;
  if (!decodeRPC(line, m)) return false;
  if (m.method == "session/request_permission") {
    flush();
    if (m.id.Missing()) return false;  // a notification cannot be answered
    // The id and params are copied out of the line because the answer may be worked out after this
    // call returns. Meanwhile the loop goes on reading.
    auto answer = [send, ask = o_.req.Ask, questions = o_.questions, v1 = o_.v1, refusals = refusals_,
                   id = rawValue(m.id), params = std::string(m.params.Raw())] {
      json result =
          ask ? openCodeAnswer(questions, ask, params, v1, refusals) : json{{"outcome", {{"outcome", "cancelled"}}}};
      json reply = json::object();
      reply["jsonrpc"] = "2.0";
      reply["id"] = id;
      reply["result"] = std::move(result);
      send(reply);
    };
    if (o_.spawn) {
      o_.spawn(std::move(answer));
    } else {
      answer();
    }
    return false;
  }
  if (m.method == "session/update") {
    // Loading a session replays its old conversation as updates before the request is answered.
    // Dropping them until then keeps old text out of this run's events and result.
    if (ready_) update(m.params);
    return false;
  }
  if (!m.method.empty()) {
    // An unknown request gets JSON-RPC's "method not found" code so that OpenCode does not wait
    // for an answer; an unknown notification gets none.
    if (!m.id.Missing()) {
      json reply = json::object();
      reply["jsonrpc"] = "2.0";
      reply["id"] = rawValue(m.id);
      reply["error"] = {{"code", -32601}, {"message", "Not supported here"}};
      send(reply);
    }
    return false;
  }
  // Messages with a method were handled above, as the agent numbers its own requests and may also
  // use 1, 2 or 3. What remains are answers, and an error in one ends the run.
  if (m.failed) return fail(m.message);
  std::string_view id = m.id.Raw();
  if (id == "1" && !asked_) {
    asked_ = true;
    bool resume = hasMember(member(member(m.result, "agentCapabilities"), "sessionCapabilities"), "resume");
    json servers = json::array();
    if (!o_.req.Isolated) {
      servers.push_back({{"type", "http"},
                         {"name", "ovrin"},
                         {"url", o_.req.MCPURL},
                         {"headers", json::array({{{"name", "Authorization"}, {"value", "Bearer " + o_.req.Token}}})}});
    }
    json params = {{"cwd", o_.req.Dir}, {"mcpServers", std::move(servers)}};
    const char* method = "session/new";
    if (!o_.req.SessionID.empty()) {
      // Resuming is used only when the agent announced it in its initialize answer; otherwise the
      // session is loaded.
      method = resume ? "session/resume" : "session/load";
      params["sessionId"] = o_.req.SessionID;
      // Set now because the answer to resuming or loading may carry no session id; an id that does
      // come replaces it.
      out_.SessionID = o_.req.SessionID;
    }
    send(rpcCall(2, method, std::move(params)));
    return false;
  }
  if (id == "2" && asked_ && !ready_) {
    std::string session;
    if (js::ObjectOrNull(m.result)) (void)js::String(member(m.result, "sessionId"), session);
    if (!session.empty()) out_.SessionID = session;
    // From here on Stop has a message to give and updates are taken, so this must be set before
    // the prompt goes out.
    ready_ = true;
    if (!out_.SessionID.empty()) o_.onSession(out_.SessionID);
    prompt(o_.req.Prompt, send);
    return false;
  }
  if (id == "3" && prompts_ > 0) return promptAnswer(m.result, send);
  return false;
}

}  // namespace ovrin::program
