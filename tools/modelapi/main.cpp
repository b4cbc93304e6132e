// ovrin-modelapi: a scripted model service on loopback, for running the real
// coding agents offline in tests. It answers the three wire formats the agents
// speak, streamed as server-sent events or as one JSON answer:
//
//   POST /v1/messages                 Anthropic Messages (Claude Code; Pi)
//   POST /v1/messages/count_tokens
//   POST /v1/responses, /responses    OpenAI Responses (Codex)
//   POST /v1/chat/completions, /chat/completions
//                                     OpenAI Chat Completions (OpenCode; Pi)
//   GET  /v1/models, /models          one model, "scripted"
//   POST /mcp                         a scripted MCP server (see mcp below),
//                                     standing in for the service's own
//
// What the model does is written in the user's latest prompt, as directives
// in double brackets, worked one per model turn:
//
//   [[say TEXT]]             answer TEXT and end the turn
//   [[run COMMAND]]          call the agent's shell tool with COMMAND
//   [[write PATH|CONTENT]]   call the agent's file-writing tool (its patch tool,
//                            or its shell tool, when it has no such tool)
//   [[mcp NAME JSON]]        call the tool whose name ends with NAME (an MCP
//                            tool: "mcp__ovrin__NAME", "ovrin_NAME", ...)
//   [[slow SECONDS]]         stream text slowly for that long (for stops)
//   [[picture PATH]]         call the agent's shell tool with a command that
//                            writes a small PNG picture to PATH (shot.png
//                            when none is given)
//
// The prompt is the latest user message that holds a directive (the agents
// add messages of their own around the user's). A tool step is taken while
// fewer tool results than tool steps follow that message; once all are
// answered, the model ends the turn with "Done." and the first 300 bytes of
// each tool result, so that a test can see what the tools told the model (a
// refusal, a command's output). A prompt without directives is answered with
// "Scripted reply.". A request that offers no tools (a title, a summary) is
// answered with "Ovrin test." whatever it says.
//
// ovrin-modelapi [ADDRESS]     ADDRESS is 127.0.0.1:PORT (default port 0);
// it prints "listening on http://127.0.0.1:PORT" on standard output once
// ready, and serves until it is ended. MODELAPI_LOG names a file to which
// every request is appended as one JSON line {"path": ..., "body": ...}; for
// /mcp the line also holds "authorization" and "session", the headers that
// came with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/base/platform.h"

namespace {

using json = nlohmann::ordered_json;

std::atomic<long> nextId{1};
ovrin::base::Mutex logMu;  // one request's line at a time in the log file

std::string newId(const char* prefix) { return prefix + std::to_string(nextId++); }

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- the script ---------------------------------------------------------

struct Step {
  std::string verb;  // say, run, write, mcp, slow
  std::string arg;   // everything after the verb
};

std::vector<Step> directives(const std::string& text) {
  std::vector<Step> steps;
  size_t at = 0;
  while ((at = text.find("[[", at)) != std::string::npos) {
    size_t end = text.find("]]", at + 2);
    if (end == std::string::npos) break;
    std::string body = text.substr(at + 2, end - at - 2);
    size_t sp = body.find(' ');
    Step s{body.substr(0, sp), sp == std::string::npos ? "" : body.substr(sp + 1)};
    if (s.verb == "say" || s.verb == "run" || s.verb == "write" || s.verb == "mcp" || s.verb == "slow" ||
        s.verb == "picture")
      steps.push_back(std::move(s));
    at = end + 2;
  }
  return steps;
}

// One tool the agent offers: its name, its kind ("function" or "custom") and
// the JSON schema of its arguments.
struct Tool {
  std::string name;
  std::string kind = "function";
  json schema = json::object();
};

// What the model decided for this turn.
struct Reply {
  std::string text;          // text to say (always some, even with a call)
  std::optional<Tool> tool;  // the tool to call
  json input;                // its arguments (function) or its text (custom)
  int slowSeconds = 0;
};

const Tool* findTool(const std::vector<Tool>& tools, std::initializer_list<const char*> names) {
  for (const char* n : names)
    for (auto& t : tools)
      if (lower(t.name) == n) return &t;
  return nullptr;
}

bool hasProp(const json& schema, const char* name) {
  return schema.contains("properties") && schema["properties"].is_object() && schema["properties"].contains(name);
}

// Arguments for a shell tool, whatever it calls its command.
json shellArgs(const Tool& t, const std::string& cmd) {
  json a = json::object();
  const json& s = t.schema;
  if (hasProp(s, "command")) {
    if (s["properties"]["command"].value("type", "") == "array")
      a["command"] = json::array({"bash", "-lc", cmd});
    else
      a["command"] = cmd;
  } else if (hasProp(s, "cmd")) {
    a["cmd"] = cmd;
  } else {
    a["command"] = cmd;
  }
  if (hasProp(s, "description")) a["description"] = "Runs the requested command";
  // Codex runs a sandboxed command without asking; the model asks to leave
  // the sandbox so that every command is put to the user.
  if (hasProp(s, "sandbox_permissions")) {
    a["sandbox_permissions"] = "require_escalated";
    if (hasProp(s, "justification")) a["justification"] = "Runs the requested command";
  }
  return a;
}

Reply toolStep(const Step& step, const std::vector<Tool>& tools) {
  Reply r;
  const Tool* shell = findTool(tools, {"bash", "exec_command", "shell", "local_shell", "run_shell_command"});
  if (step.verb == "run") {
    if (!shell) return {.text = "I have no shell tool."};
    r.tool = *shell;
    r.input = shellArgs(*shell, step.arg);
    r.text = "Running the command.";
    return r;
  }
  if (step.verb == "picture") {
    // A ring on a light ground, 48 by 48 pixels.
    static const char* kPNG =
        "iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAIAAADYYG7QAAAArElEQVR42u3YsQ2AMAwEwJ+EwZiYcSioqLIACNuxzSNeShvrlMKxH/"
        "txUh0IJNCboGXdLk836M6RIkMRJcxCKSXAQo/GbkKbxmjCjCb31jNo8vFj11HdY7x1fKDE/"
        "ukDpfdfe0EraP6TioPSn8dVFj3PY69MD6rTGOsLJJBAvwepU3/xc6UbPxgHNLoRlnHIp1uDGBdFxlWaMWxgjGMYAyvSSI809FROLRA1aADQDx7bIGSMsgAAAABJRU5ErkJggg==";
    if (!shell) return {.text = "I have no shell tool."};
    std::string path = step.arg.empty() ? "shot.png" : step.arg;
    std::string quoted = "'";
    for (char ch : path) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    r.tool = *shell;
    r.input = shellArgs(*shell, std::string("printf '%s' '") + kPNG + "' | base64 -d > " + quoted);
    r.text = "Making a picture.";
    return r;
  }
  if (step.verb == "write") {
    size_t bar = step.arg.find('|');
    std::string path = step.arg.substr(0, bar), content = bar == std::string::npos ? "" : step.arg.substr(bar + 1);
    r.text = "Writing the file.";
    if (const Tool* w = findTool(tools, {"write", "write_file", "create_file"})) {
      r.tool = *w;
      r.input = json::object();
      const char* pathKey = hasProp(w->schema, "file_path")  ? "file_path"
                            : hasProp(w->schema, "filePath") ? "filePath"
                                                             : "path";
      r.input[pathKey] = path;
      r.input[hasProp(w->schema, "contents") ? "contents" : "content"] = content;
      return r;
    }
    if (const Tool* p = findTool(tools, {"apply_patch"})) {
      std::string patch = "*** Begin Patch\n*** Add File: " + path + "\n";
      size_t from = 0;
      while (from <= content.size()) {
        size_t nl = content.find('\n', from);
        patch += "+" + content.substr(from, nl == std::string::npos ? std::string::npos : nl - from) + "\n";
        if (nl == std::string::npos) break;
        from = nl + 1;
      }
      patch += "*** End Patch\n";
      r.tool = *p;
      r.input = p->kind == "custom" ? json(patch) : json{{"input", patch}};
      return r;
    }
    if (!shell) return {.text = "I have no tool to write files."};
    r.tool = *shell;
    auto quote = [](const std::string& s) {
      std::string q = "'";
      for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      return q + "'";
    };
    r.input = shellArgs(*shell, "printf '%s' " + quote(content) + " > " + quote(path));
    return r;
  }
  // mcp NAME JSON
  size_t sp = step.arg.find(' ');
  std::string name = step.arg.substr(0, sp);
  json args = json::object();
  if (sp != std::string::npos) args = json::parse(step.arg.substr(sp + 1), nullptr, false);
  if (args.is_discarded()) args = json::object();
  for (auto& t : tools) {
    if (t.name.size() >= name.size() && t.name.compare(t.name.size() - name.size(), name.size(), name) == 0 &&
        t.name != name) {
      r.tool = t;
      r.input = args;
      r.text = "Calling the tool.";
      return r;
    }
  }
  for (auto& t : tools)
    if (t.name == name) {
      r.tool = t;
      r.input = args;
      r.text = "Calling the tool.";
      return r;
    }
  return {.text = "I have no tool named " + name + "."};
}

// The conversation as the three formats share it: the prompt's text, the
// results of the tools called since it, and the tools on offer.
struct Conversation {
  std::string prompt;
  std::vector<std::string> results;
  std::vector<Tool> tools;
};

Reply decide(const Conversation& c) {
  if (c.tools.empty()) return {.text = "Ovrin test."};
  auto steps = directives(c.prompt);
  if (steps.empty()) return {.text = "Scripted reply."};
  size_t done = 0;
  for (auto& s : steps) {
    if (s.verb == "say") return {.text = s.arg};
    if (s.verb == "slow") return {.text = "", .slowSeconds = std::max(1, std::atoi(s.arg.c_str()))};
    if (done == c.results.size()) return toolStep(s, c.tools);
    ++done;
  }
  std::string text = "Done.";
  for (auto& r : c.results) text += "\n" + r.substr(0, 300);
  return {.text = text};
}

std::string textOf(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (auto& part : content)
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        if (!out.empty()) out += "\n";
        out += part["text"].get<std::string>();
      }
  return out;
}

// The prompt among a conversation's messages: the latest user message that
// holds a directive, else the latest user message; list.size() when none.
template <class IsUser>
size_t promptIndex(const json& list, IsUser isUser) {
  size_t last = list.size(), withSteps = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object() || !isUser(list[i])) continue;
    last = i;
    if (!directives(textOf(list[i].value("content", json()))).empty()) withSteps = i;
  }
  return withSteps != list.size() ? withSteps : last;
}

// Anthropic: tool results come back as tool_result blocks in user messages.
Conversation anthropicConversation(const json& req) {
  Conversation c;
  if (req.contains("tools") && req["tools"].is_array())
    for (auto& t : req["tools"])
      if (t.is_object() && t.contains("name"))
        c.tools.push_back({t.value("name", ""), "function", t.value("input_schema", json::object())});
  const json& msgs = req.contains("messages") && req["messages"].is_array() ? req["messages"] : json::array();
  size_t prompt = promptIndex(msgs, [](const json& m) {
    if (m.value("role", "") != "user") return false;
    const json& content = m.value("content", json());
    if (content.is_array())
      for (auto& part : content)
        if (part.is_object() && part.value("type", "") == "tool_result") return false;
    return true;
  });
  if (prompt == msgs.size()) return c;
  c.prompt = textOf(msgs[prompt]["content"]);
  for (size_t i = prompt + 1; i < msgs.size(); ++i) {
    const json& content = msgs[i].value("content", json());
    if (!content.is_array()) continue;
    for (auto& part : content)
      if (part.is_object() && part.value("type", "") == "tool_result")
        c.results.push_back(textOf(part.value("content", json())));
  }
  return c;
}

// Responses: the input is a list of items; outputs follow their calls.
Conversation responsesConversation(const json& req) {
  Conversation c;
  if (req.contains("tools") && req["tools"].is_array())
    for (auto& t : req["tools"]) {
      if (!t.is_object() || !t.contains("name")) continue;
      std::string kind = t.value("type", "function");
      if (kind != "function" && kind != "custom") continue;
      c.tools.push_back({t.value("name", ""), kind, t.value("parameters", json::object())});
    }
  const json& items = req.contains("input") && req["input"].is_array() ? req["input"] : json::array();
  if (req.contains("input") && req["input"].is_string()) {
    c.prompt = req["input"].get<std::string>();
    return c;
  }
  size_t prompt = promptIndex(items, [](const json& m) { return m.value("role", "") == "user"; });
  if (prompt == items.size()) return c;
  c.prompt = textOf(items[prompt].value("content", json()));
  for (size_t i = prompt + 1; i < items.size(); ++i) {
    std::string type = items[i].value("type", "");
    if (type == "function_call_output" || type == "custom_tool_call_output") {
      const json& out = items[i].value("output", json());
      c.results.push_back(out.is_string() ? out.get<std::string>() : textOf(out));
    }
  }
  return c;
}

// Chat Completions: results are messages with the role "tool".
Conversation chatConversation(const json& req) {
  Conversation c;
  if (req.contains("tools") && req["tools"].is_array())
    for (auto& t : req["tools"])
      if (t.is_object() && t.contains("function") && t["function"].is_object())
        c.tools.push_back(
            {t["function"].value("name", ""), "function", t["function"].value("parameters", json::object())});
  const json& msgs = req.contains("messages") && req["messages"].is_array() ? req["messages"] : json::array();
  size_t prompt = promptIndex(msgs, [](const json& m) { return m.value("role", "") == "user"; });
  if (prompt == msgs.size()) return c;
  c.prompt = textOf(msgs[prompt].value("content", json()));
  for (size_t i = prompt + 1; i < msgs.size(); ++i)
    if (msgs[i].value("role", "") == "tool") c.results.push_back(textOf(msgs[i].value("content", json())));
  return c;
}

// ---- HTTP ---------------------------------------------------------------

struct Request {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { ::close(fd_); }

  // The next request, or nothing at the end of the connection or on garbage.
  std::optional<Request> read() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > (1u << 20) || !fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Request r;
    size_t nl = head.find("\r\n");
    std::string line = head.substr(0, nl);
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b <= a) return std::nullopt;
    r.method = line.substr(0, a);
    r.path = line.substr(a + 1, b - a - 1);
    size_t q = r.path.find('?');
    if (q != std::string::npos) r.path.resize(q);
    size_t length = 0;
    bool chunked = false;
    while (nl != std::string::npos) {
      size_t next = head.find("\r\n", nl + 2);
      std::string h = head.substr(nl + 2, next == std::string::npos ? std::string::npos : next - nl - 2);
      nl = next;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(h.substr(0, colon)), value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
      r.headers.emplace_back(name, value);
    }
    if (chunked) {
      for (;;) {
        size_t crlf;
        while ((crlf = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        size_t size = std::strtoull(buf_.substr(0, crlf).c_str(), nullptr, 16);
        if (!need(crlf + 2 + size + 2)) return std::nullopt;
        r.body.append(buf_, crlf + 2, size);
        buf_.erase(0, crlf + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      if (length > (64u << 20) || !need(length)) return std::nullopt;
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
    }
    return r;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ovrin::base::platform::Send(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n;
    do n = ::recv(fd_, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(chunk, size_t(n));
    return true;
  }
  bool need(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }

  int fd_;
  std::string buf_;
};

bool answerJSON(Conn& c, int status, const json& body) {
  std::string b = body.dump();
  return c.write("HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                 "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b);
}

// A stream of server-sent events in chunked encoding.
class Events {
 public:
  explicit Events(Conn& c) : c_(c) {
    ok_ = c_.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
  }
  bool send(const char* name, const json& data) { return raw(name, data.dump()); }
  bool raw(const char* name, const std::string& data) {
    std::string ev = name ? std::string("event: ") + name + "\n" : std::string();
    ev += "data: " + data + "\n\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", ev.size());
    ok_ = ok_ && c_.write(size + ev + "\r\n");
    return ok_;
  }
  bool end() { return ok_ && c_.write("0\r\n\r\n"); }
  bool ok() const { return ok_; }

 private:
  Conn& c_;
  bool ok_;
};

// Text said slowly: one piece every 100 ms while the client listens.
template <class Piece>
bool slowly(int seconds, Piece piece) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (!piece("tick ")) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void anthropic(Conn& c, const json& req) {
  Reply r = decide(anthropicConversation(req));
  std::string model = req.value("model", "scripted");
  json usage = {{"input_tokens", 10}, {"output_tokens", 10}};
  std::string toolId = newId("toolu_");
  if (!req.value("stream", false)) {
    json content = json::array();
    if (!r.text.empty() || !r.tool) content.push_back({{"type", "text"}, {"text", r.text}});
    if (r.tool) content.push_back({{"type", "tool_use"}, {"id", toolId}, {"name", r.tool->name}, {"input", r.input}});
    answerJSON(c, 200,
               {{"id", newId("msg_")},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", content},
                {"stop_reason", r.tool ? "tool_use" : "end_turn"},
                {"stop_sequence", nullptr},
                {"usage", usage}});
    return;
  }
  Events ev(c);
  ev.send("message_start", {{"type", "message_start"},
                            {"message",
                             {{"id", newId("msg_")},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", model},
                              {"content", json::array()},
                              {"stop_reason", nullptr},
                              {"stop_sequence", nullptr},
                              {"usage", usage}}}});
  int index = 0;
  auto textBlock = [&](auto&& body) {
    ev.send("content_block_start",
            {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    body();
    ev.send("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  };
  auto delta = [&](const std::string& t) {
    return ev.send(
        "content_block_delta",
        {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
  };
  if (r.slowSeconds)
    textBlock([&] { slowly(r.slowSeconds, delta); });
  else if (!r.text.empty() || !r.tool)
    textBlock([&] { delta(r.text); });
  if (r.tool) {
    ev.send(
        "content_block_start",
        {{"type", "content_block_start"},
         {"index", index},
         {"content_block", {{"type", "tool_use"}, {"id", toolId}, {"name", r.tool->name}, {"input", json::object()}}}});
    ev.send("content_block_delta", {{"type", "content_block_delta"},
                                    {"index", index},
                                    {"delta", {{"type", "input_json_delta"}, {"partial_json", r.input.dump()}}}});
    ev.send("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  }
  ev.send("message_delta", {{"type", "message_delta"},
                            {"delta", {{"stop_reason", r.tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 10}}}});
  ev.send("message_stop", {{"type", "message_stop"}});
  ev.end();
}

void responses(Conn& c, const json& req) {
  Reply r = decide(responsesConversation(req));
  std::string respId = newId("resp_");
  json output = json::array();
  json usage = {{"input_tokens", 10},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 10},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 20}};
  auto message = [&](const std::string& id, const std::string& text, const char* status) {
    return json{
        {"type", "message"},
        {"id", id},
        {"status", status},
        {"role", "assistant"},
        {"content", text.empty() && std::string(status) != "completed"
                        ? json::array()
                        : json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}};
  };
  json call;
  if (r.tool) {
    std::string callId = newId("call_");
    if (r.tool->kind == "custom")
      call = {{"type", "custom_tool_call"}, {"id", newId("ctc_")},  {"status", "completed"},
              {"call_id", callId},          {"name", r.tool->name}, {"input", r.input}};
    else
      call = {{"type", "function_call"}, {"id", newId("fc_")},   {"status", "completed"},
              {"call_id", callId},       {"name", r.tool->name}, {"arguments", r.input.dump()}};
  }
  if (!req.value("stream", false)) {
    if (!r.text.empty()) output.push_back(message(newId("msg_"), r.text, "completed"));
    if (r.tool) output.push_back(call);
    answerJSON(c, 200,
               {{"id", respId}, {"object", "response"}, {"status", "completed"}, {"output", output}, {"usage", usage}});
    return;
  }
  Events ev(c);
  ev.send(
      "response.created",
      {{"type", "response.created"},
       {"response", {{"id", respId}, {"object", "response"}, {"status", "in_progress"}, {"output", json::array()}}}});
  int index = 0;
  if (!r.text.empty() || r.slowSeconds || !r.tool) {
    std::string id = newId("msg_");
    std::string said;
    ev.send(
        "response.output_item.added",
        {{"type", "response.output_item.added"}, {"output_index", index}, {"item", message(id, "", "in_progress")}});
    auto delta = [&](const std::string& t) {
      said += t;
      return ev.send("response.output_text.delta", {{"type", "response.output_text.delta"},
                                                    {"item_id", id},
                                                    {"output_index", index},
                                                    {"content_index", 0},
                                                    {"delta", t}});
    };
    if (r.slowSeconds)
      slowly(r.slowSeconds, delta);
    else
      delta(r.text);
    json done = message(id, said, "completed");
    ev.send("response.output_item.done",
            {{"type", "response.output_item.done"}, {"output_index", index}, {"item", done}});
    output.push_back(done);
    ++index;
  }
  if (r.tool) {
    ev.send("response.output_item.added",
            {{"type", "response.output_item.added"}, {"output_index", index}, {"item", call}});
    ev.send("response.output_item.done",
            {{"type", "response.output_item.done"}, {"output_index", index}, {"item", call}});
    output.push_back(call);
  }
  ev.send("response.completed",
          {{"type", "response.completed"},
           {"response",
            {{"id", respId}, {"object", "response"}, {"status", "completed"}, {"output", output}, {"usage", usage}}}});
  ev.end();
}

void chat(Conn& c, const json& req) {
  Reply r = decide(chatConversation(req));
  std::string id = newId("chatcmpl-"), model = req.value("model", "scripted");
  json toolCalls = json::array();
  if (r.tool)
    toolCalls.push_back({{"index", 0},
                         {"id", newId("call_")},
                         {"type", "function"},
                         {"function", {{"name", r.tool->name}, {"arguments", r.input.dump()}}}});
  const char* finish = r.tool ? "tool_calls" : "stop";
  json usage = {{"prompt_tokens", 10}, {"completion_tokens", 10}, {"total_tokens", 20}};
  if (!req.value("stream", false)) {
    json msg = {{"role", "assistant"}, {"content", r.text}};
    if (r.tool) msg["tool_calls"] = toolCalls;
    answerJSON(c, 200,
               {{"id", id},
                {"object", "chat.completion"},
                {"created", 0},
                {"model", model},
                {"choices", json::array({{{"index", 0}, {"message", msg}, {"finish_reason", finish}}})},
                {"usage", usage}});
    return;
  }
  Events ev(c);
  auto chunk = [&](const json& delta, const json& reason) {
    return ev.send(nullptr, {{"id", id},
                             {"object", "chat.completion.chunk"},
                             {"created", 0},
                             {"model", model},
                             {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", reason}}})}});
  };
  chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  if (r.slowSeconds)
    slowly(r.slowSeconds, [&](const std::string& t) { return chunk({{"content", t}}, nullptr); });
  else if (!r.text.empty())
    chunk({{"content", r.text}}, nullptr);
  if (r.tool) chunk({{"tool_calls", toolCalls}}, nullptr);
  ev.send(nullptr, {{"id", id},
                    {"object", "chat.completion.chunk"},
                    {"created", 0},
                    {"model", model},
                    {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish}}})},
                    {"usage", usage}});
  ev.raw(nullptr, "[DONE]");
  ev.end();
}

// ---- MCP ------------------------------------------------------------------

// A tiny picture for the picture tool: one PNG pixel.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
constexpr const char* kMCPSession = "mcp-1";

std::string header(const Request& r, const char* name) {
  for (auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

bool answerRaw(Conn& c, int status, const char* reason, const std::string& extra, const std::string& type,
               const std::string& body) {
  return c.write("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                 (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// POST /mcp: MCP over HTTP as the service's server speaks it, strictly. A
// bearer token is required (401), both answer forms accepted (406) and a
// JSON body (415). "initialize" opens the session "mcp-1",
// named in the mcp-session-id answer header, and every later message must
// carry it (404, as for a session the server does not know). Notifications
// are answered 202 without a body. "tools/list" has two pages: "echo" in a
// JSON answer, then "take.picture" and "broken" in an event stream.
// "tools/call" answers in an event stream whose first event is a progress
// notification: "echo" says "echo: " and its "query" back, "take.picture"
// gives a PNG, "broken" an error result of two texts ("it broke", "twice"),
// any other name an error result.
bool mcp(Conn& c, const Request& r, const json& body) {
  if (header(r, "authorization").rfind("Bearer ", 0) != 0 || header(r, "authorization").size() <= 7)
    return answerRaw(c, 401, "Unauthorized", "", "application/json", R"({"error":"no token"})");
  std::string accept = header(r, "accept");
  if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos)
    return answerRaw(c, 406, "Not Acceptable", "", "application/json", R"({"error":"accept both answer forms"})");
  if (header(r, "content-type").rfind("application/json", 0) != 0)
    return answerRaw(c, 415, "Unsupported Media Type", "", "application/json", R"({"error":"JSON only"})");
  std::string method = body.value("method", "");
  bool opening = method == "initialize";
  if (!opening && header(r, "mcp-session-id") != kMCPSession)
    return answerRaw(c, 404, "Not Found", "", "application/json", R"({"error":"no such session"})");
  if (!body.contains("id")) return answerRaw(c, 202, "Accepted", "", "", "");
  const json params = body.value("params", json::object());
  json result;
  bool stream = false;
  if (opening) {
    result = {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "ovrin-scripted"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    json schema = {{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}};
    if (params.value("cursor", "") == "") {
      result = {
          {"tools",
           json::array(
               {{{"name", "echo"}, {"title", "Echo"}, {"description", "Says it back."}, {"inputSchema", schema}}})},
          {"nextCursor", "2"}};
    } else {
      json none = {{"type", "object"}, {"properties", json::object()}};
      result = {{"tools", json::array({{{"name", "take.picture"}, {"inputSchema", none}},
                                       {{"name", "broken"}, {"inputSchema", none}}})}};
      stream = true;
    }
  } else if (method == "tools/call") {
    std::string name = params.value("name", "");
    const json args = params.value("arguments", json::object());
    if (name == "echo") {
      result = {{"content", json::array({{{"type", "text"}, {"text", "echo: " + args.value("query", "")}}})}};
    } else if (name == "take.picture") {
      result = {{"content", json::array({{{"type", "text"}, {"text", "taken"}},
                                         {{"type", "image"}, {"data", kPixel}, {"mimeType", "image/png"}}})}};
    } else if (name == "broken") {
      result = {
          {"content", json::array({{{"type", "text"}, {"text", "it broke"}}, {{"type", "text"}, {"text", "twice"}}})},
          {"isError", true}};
    } else {
      result = {{"content", json::array({{{"type", "text"}, {"text", "no tool " + name}}})}, {"isError", true}};
    }
    stream = true;
  } else {
    json error = {
        {"jsonrpc", "2.0"}, {"id", body["id"]}, {"error", {{"code", -32601}, {"message", "no method " + method}}}};
    return answerRaw(c, 200, "OK", "", "application/json", error.dump());
  }
  json answer = {{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}};
  std::string extra = opening ? std::string("Mcp-Session-Id: ") + kMCPSession + "\r\n" : "";
  if (!stream) return answerRaw(c, 200, "OK", extra, "application/json", answer.dump());
  json progress = {
      {"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progressToken", 1}, {"progress", 1}}}};
  return answerRaw(
      c, 200, "OK", extra, "text/event-stream",
      ": scripted\n\nevent: message\ndata: " + progress.dump() + "\n\nevent: message\ndata: " + answer.dump() + "\n\n");
}

bool endsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

void logRequest(const Request& r, const json& body) {
  const char* path = std::getenv("MODELAPI_LOG");
  if (!path || !*path) return;
  ovrin::base::MutexLock lock(logMu);
  if (FILE* f = std::fopen(path, "a")) {
    json entry = {{"path", r.path}, {"body", body}};
    if (r.path == "/mcp") {
      entry["authorization"] = header(r, "authorization");
      entry["session"] = header(r, "mcp-session-id");
    }
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

void serve(int fd) {
  Conn c(fd);
  while (auto r = c.read()) {
    json body = r->body.empty() ? json::object() : json::parse(r->body, nullptr, false);
    logRequest(*r, body.is_discarded() ? json(r->body) : body);
    if (r->method == "GET" && (endsWith(r->path, "/models"))) {
      if (!answerJSON(c, 200,
                      {{"object", "list"},
                       {"data", json::array({{{"id", "scripted"},
                                              {"object", "model"},
                                              {"type", "model"},
                                              {"display_name", "Scripted"},
                                              {"created", 0},
                                              {"owned_by", "ovrin"}}})}}))
        return;
      continue;
    }
    if (r->method != "POST" || body.is_discarded() || !body.is_object()) {
      if (!answerJSON(c, 404, {{"error", {{"type", "not_found"}, {"message", "no such endpoint"}}}})) return;
      continue;
    }
    if (r->path == "/mcp") {
      if (!mcp(c, *r, body)) return;
    } else if (endsWith(r->path, "/messages/count_tokens")) {
      if (!answerJSON(c, 200, {{"input_tokens", 10}})) return;
    } else if (endsWith(r->path, "/messages")) {
      anthropic(c, body);
    } else if (endsWith(r->path, "/responses")) {
      responses(c, body);
    } else if (endsWith(r->path, "/chat/completions")) {
      chat(c, body);
    } else if (!answerJSON(c, 404, {{"error", {{"type", "not_found"}, {"message", "no such endpoint"}}}})) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::atoi(address.substr(colon + 1).c_str())));
  if (colon == std::string::npos || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "modelapi: %s is not an address of the form 127.0.0.1:PORT\n", address.c_str());
    return 2;
  }
  int ls = ovrin::base::platform::Socket(AF_INET);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof sa;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 64) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::fprintf(stderr, "modelapi: cannot listen on %s: %s\n", address.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  // Connections are served until the process is ended; finished ones are
  // joined as new ones arrive.
  std::list<std::jthread> conns;
  std::list<std::atomic<bool>> done;
  for (;;) {
    int fd = ovrin::base::platform::Accept(ls);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "modelapi: accept: %s\n", std::strerror(errno));
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto d = done.begin();
    for (auto t = conns.begin(); t != conns.end();) {
      if (d->load()) {
        t = conns.erase(t);
        d = done.erase(d);
      } else {
        ++t, ++d;
      }
    }
    auto& flag = done.emplace_back(false);
    conns.emplace_back([fd, &flag] {
      serve(fd);
      flag = true;
    });
  }
}
