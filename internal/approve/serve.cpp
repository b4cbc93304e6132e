// The MCP server of the `approve-mcp` role: JSON-RPC 2.0, one message per
// line on the input, one answer per line on the output.
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/approve/approve.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace ovrin::approve {

namespace {

using json = nlohmann::ordered_json;
namespace rj = base::json;

// A line longer than this is not kept: only its envelope is read as it
// passes (see envelope), so that a request with an id still gets an answer.
// Requests of Claude Code are a few kilobytes; a tool input of tens of
// megabytes is no permission question a user could read anyway.
constexpr size_t kMaxLine = size_t(64) << 20;
constexpr size_t kReadChunk = size_t(64) << 10;

// The decision object handed back to Claude Code as the tool's text.
std::string denial(std::string_view message) {
  return json{{"behavior", "deny"}, {"message", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string decide(const base::Context& ctx, const api::Client& client, base::Duration interval,
                   const std::string& tool, std::string_view input, const std::string& useID) {
  auto [allowed, message] = Ask(ctx, client, useID, tool, interval, std::string(input));
  // The input goes back exactly as it was read (valid JSON and UTF-8,
  // checked on reading), not re-encoded.
  if (allowed) return std::string(R"({"behavior":"allow","updatedInput":)").append(input).append("}");
  return denial(message);
}

json toolAnswer(const std::string& decision) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", decision}}})}};
}

json toolsList() {
  json props = {
      {"tool_name", {{"type", "string"}}}, {"input", {{"type", "object"}}}, {"tool_use_id", {{"type", "string"}}}};
  json schema = {{"type", "object"}, {"properties", props}, {"required", json::array({"tool_name", "input"})}};
  json tool = {{"name", "approve"},
               {"description", "Used by Claude Code itself to ask the user for permission. Do not call it."},
               {"inputSchema", schema}};
  return json{{"tools", json::array({tool})}};
}

// The arguments of a call of the "approve" tool. Arguments that do not decode
// leave the fields empty, which Ask refuses as not understood.
struct Permission {
  std::string tool;
  std::string input;  // raw JSON
  std::string useID;
};

Permission permission(rj::Value params) {
  Permission p;
  rj::Value args = rj::Find(params, "arguments");
  if (args.kind() != rj::Kind::Object) return p;
  std::string tool, useID;
  if (!rj::String(rj::Find(args, "tool_name"), tool) || !rj::String(rj::Find(args, "tool_use_id"), useID)) return p;
  p.tool = std::move(tool);
  p.useID = std::move(useID);
  p.input = std::string(rj::Find(args, "input").Raw());
  return p;
}

// The top-level "id" and "method" of a message that cannot be read as a
// whole (broken, or too long to keep), found by following only the nesting
// and the strings of the top-level object as its bytes pass. A value counts
// only once it has ended whole (a "," or "}" after it), so a cut line never
// yields a cut id.
class envelope {
 public:
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (closed_) return;
      step(c);
    }
  }
  // The id as written (a JSON text or number), or empty.
  std::string id() const {
    rj::Value v;
    if (!rj::Parse(id_, v) || (v.kind() != rj::Kind::String && v.kind() != rj::Kind::Number)) return "";
    return id_;
  }
  // The method, or empty.
  std::string method() const {
    rj::Value v;
    std::string m;
    if (!rj::Parse(method_, v) || v.kind() != rj::Kind::String || !rj::String(v, m)) return "";
    return m;
  }

 private:
  static constexpr size_t kKeep = 256;  // longer keys and values are none of ours

  void step(char c) {
    const bool ends = !inString_ && depth_ == 1 && (c == ',' || c == '}');
    if (capturing_ && !ends) {
      if (value_.size() < kKeep) {
        value_.push_back(c);
      } else {
        capturing_ = false;  // too long to be an id or a method
      }
    }
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      if (inKey_ && inString_ && key_.size() < kKeep) key_.push_back(c);
      if (!inString_) inKey_ = false;
      return;
    }
    switch (c) {
      case '"':
        inString_ = true;
        inKey_ = depth_ == 1 && expectKey_;
        if (inKey_) {
          key_.clear();
          expectKey_ = false;
        }
        break;
      case '{':
      case '[':
        if (depth_ == 0 && c == '{') expectKey_ = true;
        ++depth_;
        break;
      case '}':
      case ']':
        if (depth_ == 1) {
          finish();
          closed_ = true;
        }
        if (depth_ > 0) --depth_;
        break;
      case ':':
        if (depth_ == 1 && !capturing_) {
          capturing_ = key_ == "id" || key_ == "method";
          value_.clear();
        }
        break;
      case ',':
        if (depth_ == 1) {
          finish();
          expectKey_ = true;
        }
        break;
      default: break;
    }
  }

  void finish() {
    if (!capturing_) return;
    capturing_ = false;
    (key_ == "id" ? id_ : method_) = std::string(base::TrimSpace(value_));
  }

  int depth_ = 0;
  bool inString_ = false, escaped_ = false, inKey_ = false;
  bool expectKey_ = false;  // the next string at the top level is a key
  bool capturing_ = false;
  bool closed_ = false;  // the top-level object has ended
  std::string key_, value_;
  std::string id_, method_;
};

class Server {
 public:
  Server(const base::Context& ctx, const api::Client& client, int out, base::Duration interval)
      : client_(client), out_(out), interval_(interval) {
    auto [qctx, cancel] = base::WithCancel(ctx);
    questions_ = qctx;
    cancel_ = std::move(cancel);
  }

  // Cancels the questions still waiting and waits for their answers.
  void finish() {
    cancel_();
    threads_.Wait();
  }

  void handle(std::string_view line) {
    // Read as a forgiving decoder would (Node writes lone surrogates; other
    // writers, raw bytes that are not UTF-8): a request that can be read at
    // all is asked.
    std::string storage;
    rj::Value msg;
    rj::Fault fault;
    if (!rj::ParseTolerant(line, storage, msg, &fault)) {
      envelope e;
      e.feed(line);
      unreadable(e, fault.Text());
      return;
    }
    if (msg.kind() != rj::Kind::Object) return;
    std::string_view id = rj::Find(msg, "id").Raw();
    std::string method;
    if (id.empty() || !rj::String(rj::Find(msg, "method"), method)) return;  // a notification, or not a message
    rj::Value params = rj::Find(msg, "params");

    if (method == "ping") {
      reply(id, json::object());
    } else if (method == "initialize") {
      std::string version;
      if (!rj::String(rj::Find(params, "protocolVersion"), version)) version.clear();
      reply(id, json{{"protocolVersion", version},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "ovrin-runner"}, {"version", "1"}}}});
    } else if (method == "tools/list") {
      reply(id, toolsList());
    } else if (method == "tools/call") {
      threads_.Go([this, id = std::string(id), p = permission(params)] {
        reply(id, toolAnswer(decide(questions_, client_, interval_, p.tool, p.input, p.useID)));
      });
    } else {
      replyError(id, -32601, "Method not found");
    }
  }

  // A line that could not be read: a tools/call with an id is denied with the
  // reason, any other request with an id gets a parse error; nothing else
  // can be answered.
  void unreadable(const envelope& e, std::string_view why) {
    std::string id = e.id();
    if (id.empty()) return;
    if (e.method() == "tools/call") {
      reply(id, toolAnswer(denial(fmt::format("{}{}.", kUnreadable, why))));
    } else {
      replyError(id, -32700, "Parse error");
    }
  }

 private:
  void reply(std::string_view id, const json& result) { write(id, "result", result); }
  void replyError(std::string_view id, int code, const std::string& message) {
    write(id, "error", json{{"code", code}, {"message", message}});
  }

  // One answer line: "jsonrpc", the id as it came, and the result or error.
  void write(std::string_view id, std::string_view field, const json& value) {
    std::string line;
    try {
      line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"{}":{}}})", id, field,
                         value.dump(-1, ' ', false, json::error_handler_t::strict));
    } catch (const json::exception&) {
      return;  // an answer that cannot be encoded is not written
    }
    line.push_back('\n');
    base::MutexLock l(mu_);
    (void)base::proc::WriteAll(out_, line);  // a reader that left gets nothing more
  }

  const api::Client& client_;
  int out_ OVRIN_GUARDED_BY(mu_);  // written a whole line at a time
  base::Duration interval_;
  base::Context questions_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Mutex mu_;
  base::Threads threads_;  // last: joined before the rest goes
};

}  // namespace

base::Result<void> Serve(const base::Context& ctx, const api::Client& client, int in, int out,
                         base::Duration interval) {
  Server server(ctx, client, out, interval);
  base::Signal stop = ctx.Done();
  std::string buf;        // the line so far
  bool dropping = false;  // the line is too long to keep: only its envelope is read
  envelope longLine;
  std::string chunk(kReadChunk, '\0');
  auto tooLong = [&] {
    server.unreadable(longLine, fmt::format("it is longer than {} MiB", kMaxLine >> 20));
    dropping = false;
  };
  std::optional<base::Error> failure;
  for (;;) {
    ssize_t n = base::proc::ReadFd(in, chunk.data(), chunk.size(), stop);
    if (n < 0) {
      int err = errno;
      if (!ctx.IsDone()) failure = base::Error(fmt::format("reading the requests: {}", std::strerror(err)));
      break;
    }
    if (n == 0) {
      if (dropping) {
        tooLong();
      } else if (!buf.empty()) {
        server.handle(buf);
      }
      break;
    }
    std::string_view data(chunk.data(), size_t(n));
    for (;;) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (dropping) {
        longLine.feed(part);
      } else if (buf.size() + part.size() > kMaxLine) {
        longLine = envelope();
        longLine.feed(buf);
        longLine.feed(part);
        buf.clear();
        dropping = true;
      } else if (nl != std::string_view::npos && buf.empty()) {
        server.handle(part);  // a whole line in this chunk: no copy
        data.remove_prefix(nl + 1);
        continue;
      } else {
        buf.append(part);
      }
      if (nl == std::string_view::npos) break;
      if (dropping) {
        tooLong();
      } else {
        server.handle(buf);
      }
      buf.clear();
      data.remove_prefix(nl + 1);
    }
  }
  server.finish();
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

}  // namespace ovrin::approve
