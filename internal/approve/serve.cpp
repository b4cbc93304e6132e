// The MCP server of the `approve-mcp` role: JSON-RPC 2.0, one message per
// line on the input, one answer per line on the output.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/approve/approve.h"
#include "internal/approve/raw_json.h"
#include "internal/base/proc.h"

namespace ovrin::approve {

namespace {

using json = nlohmann::ordered_json;

// A line longer than this is dropped unread, as a message that was not
// understood (so it gets no answer); the reader then resumes at the next line.
// Requests of Claude Code are a few kilobytes; a tool input of tens of
// megabytes is no permission question a user could read anyway.
constexpr size_t kMaxLine = size_t(64) << 20;
constexpr size_t kReadChunk = size_t(64) << 10;

// The decision object handed back to Claude Code as the tool's text.
std::string decide(const base::Context& ctx, const api::Client& client, base::Duration interval,
                   const std::string& tool, std::string_view input, const std::string& useID) {
  auto [allowed, message] = Ask(ctx, client, useID, tool, interval, std::string(input));
  // The input goes back exactly as it came (it is valid JSON, checked on
  // reading), not re-encoded.
  if (allowed) return std::string(R"({"behavior":"allow","updatedInput":)").append(input).append("}");
  return json{{"behavior", "deny"}, {"message", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

json toolsList() {
  json props = {{"tool_name", {{"type", "string"}}}, {"input", {{"type", "object"}}},
                {"tool_use_id", {{"type", "string"}}}};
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

Permission permission(std::string_view params) {
  Permission p;
  auto outer = rawObject(params);
  if (!outer) return p;
  auto args = rawObject(rawMember(*outer, "arguments"));
  if (!args) return p;
  auto tool = textMember(*args, "tool_name");
  auto useID = textMember(*args, "tool_use_id");
  if (!tool || !useID) return p;
  p.tool = std::move(*tool);
  p.useID = std::move(*useID);
  p.input = std::string(rawMember(*args, "input"));
  return p;
}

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
    auto msg = rawObject(line);
    if (!msg) return;
    std::string_view id = rawMember(*msg, "id");
    auto method = textMember(*msg, "method");
    if (id.empty() || !method) return;  // a notification, or not a message
    std::string_view params = rawMember(*msg, "params");

    if (*method == "ping") {
      reply(id, json::object());
    } else if (*method == "initialize") {
      std::string version;
      if (auto p = rawObject(params)) version = textMember(*p, "protocolVersion").value_or("");
      reply(id, json{{"protocolVersion", version},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "ovrin-runner"}, {"version", "1"}}}});
    } else if (*method == "tools/list") {
      reply(id, toolsList());
    } else if (*method == "tools/call") {
      threads_.Go([this, id = std::string(id), p = permission(params)] {
        std::string decision = decide(questions_, client_, interval_, p.tool, p.input, p.useID);
        reply(id, json{{"content", json::array({json{{"type", "text"}, {"text", decision}}})}});
      });
    } else {
      replyError(id, -32601, "Method not found");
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
    std::lock_guard l(mu_);
    base::proc::WriteAll(out_, line);
  }

  const api::Client& client_;
  int out_;
  base::Duration interval_;
  base::Context questions_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  base::Threads threads_;  // last: joined before the rest goes
};

}  // namespace

base::Result<void> Serve(const base::Context& ctx, const api::Client& client, int in, int out,
                         base::Duration interval) {
  Server server(ctx, client, out, interval);
  base::Signal stop = ctx.Done();
  std::string buf;
  std::string chunk(kReadChunk, '\0');
  size_t scanned = 0;    // bytes of buf known to hold no line feed
  bool dropping = false;  // inside a line too long to keep
  std::optional<base::Error> failure;
  for (;;) {
    ssize_t n = base::proc::ReadFd(in, chunk.data(), chunk.size(), stop);
    if (n < 0) {
      int err = errno;
      if (!ctx.IsDone()) failure = base::Error(fmt::format("reading the requests: {}", std::strerror(err)));
      break;
    }
    if (n == 0) {
      if (!dropping && !buf.empty() && buf.size() <= kMaxLine) server.handle(buf);
      break;
    }
    buf.append(chunk.data(), size_t(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      if (!dropping && nl - start <= kMaxLine) server.handle(std::string_view(buf).substr(start, nl - start));
      dropping = false;
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() > kMaxLine) {
      dropping = true;
      buf.clear();
      scanned = 0;
    }
  }
  server.finish();
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

}  // namespace ovrin::approve
