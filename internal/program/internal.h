// The support the agent adapters share, and the Claude Code adapter's parts.
// Only this module and its tests include this header.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/proc.h"
#include "internal/base/sync.h"
#include "internal/program/lines.h"
#include "internal/program/program.h"

namespace ovrin::program {

using json = nlohmann::ordered_json;

// Names of an agent's connected tools: ^[A-Za-z0-9_-]+$.
const re2::RE2& namePattern();
// A dotted version triple; the first group is the major version.
const re2::RE2& versionPattern();
// The media types of pictures: image/png, image/jpeg, image/gif, image/webp.
const std::vector<std::string>& mediaTypes();

// Writes a private per-run file (0600, also when something was there before).
base::Result<void> writePrivate(const std::string& path, std::string_view data);
// Writes req.Context to "context.md" in req.Private (0600).
base::Result<void> writeContext(const Request& req);

// A tool event's label: name, and ": " and the value of the first of keys
// that input (a JSON object) holds as a non-empty text; name alone when none
// does or input is no object. A key given twice counts with its last value.
std::string labelWith(std::string name, std::string_view input, std::initializer_list<std::string_view> keys);

// The environment an agent runs in: the runner's own, without PATH and the
// variables of an enclosing Claude Code session, then one PATH made of the
// runner's PATH, the executable's folder and the usual install folders.
std::vector<std::string> environment(const std::string& binary);

// base with the entries of extra added ("NAME=value"): an entry of a name
// already there replaces it in place, others are appended, entries without
// "=" are ignored.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

// Keeps the last limit bytes written.
class tail {
 public:
  explicit tail(size_t limit) : limit_(limit) {}
  // Always takes all of data.
  size_t Write(std::string_view data);
  std::string String() const { return buf_; }

 private:
  size_t limit_;
  std::string buf_;
};

// Writes one JSON message and "\n" to the agent's standard input. Safe from
// any thread; a value that cannot be encoded is dropped, write errors ignored.
using Send = std::function<void(const json&)>;

// One line-oriented conversation with an agent, run by talk. Its waits are
// req.Timings.
struct conversation {
  Request req;
  std::vector<std::string> args;
  std::vector<std::string> extraEnv;  // added after req.Env
  // Written to the agent's standard input first, which is then closed: for
  // an agent that reads one prompt. Later sends are dropped.
  std::optional<std::string> input;
  std::function<void(const Send&)> start;
  // One line of output (with its "\n"; the view is valid during the call);
  // returns true when the conversation is done.
  std::function<bool(std::string_view line, const Send&)> onLine;
  // The message that asks the agent to stop, or nothing.
  std::function<std::optional<json>()> stop;
  // A signal sent to the agent's process group when ctx ends (0: none).
  int stopSignal = 0;
};

// How a conversation ended.
struct talked {
  bool done = false;                     // onLine said done
  std::optional<base::proc::Exit> exit;  // how the agent ended, when it did in time
  std::string errors;                    // the last 4000 bytes of its standard error
};

// Runs the agent and its conversation until onLine says done, the agent's
// output ends, or (after ctx ends, the stop signal and the stop message) the
// grace passes. The agent's process group is killed before it returns.
// Returns how it ended, or the error that kept the agent from starting.
base::Result<talked> converse(const base::Context& ctx, const conversation& c);

// converse for adapters whose conversations end when they are done: nothing
// when done, ctx's error when cancelled, else "<name> stopped early: <reason>".
std::optional<base::Error> talk(const base::Context& ctx, const std::string& name, const conversation& c);

// The picture in base64 text of an accepted media type, or nothing (wrong
// type, empty, not base64, over 10 MiB decoded).
std::optional<Picture> picture(std::string_view mediaType, std::string_view base64);
// The pictures among MCP content blocks (a JSON array text), in order.
std::vector<Picture> mcpPictures(std::string_view content);

// Claude Code.

std::string claudeLogin(const base::Context& ctx, const std::string& binary);
Outcome runClaude(const base::Context& ctx, const Request& req, const SessionFn& onSession, const EventFn& onEvent);
base::Result<std::vector<std::string>> claudeArgs(const base::Context& ctx, const std::string& binary,
                                                  const std::string& dir, const std::string& session, bool isolated);
// The arguments of a run (after the executable).
std::vector<std::string> claudeRunArgs(const Request& req, const std::string& mcpConfig, const std::string& context);
// The MCP configuration of a run.
json claudeMCPConfig(const Request& req, const std::string& self);
// The login label from the output of "auth status".
std::string claudeLabel(std::string_view status, bool apiKey);

// Tool call identifier -> label, for captions of the pictures a tool returns.
using toolLabels = std::unordered_map<std::string, std::string>;

// What reading Claude Code's stream gave.
struct claudeResult {
  std::string SessionID;
  std::string Result;
  std::optional<base::Error> Err;
};

// Reads a stream of Claude Code output lines, one at a time.
class claudeStream {
 public:
  // Either callback may be empty.
  claudeStream(SessionFn onSession, EventFn onEvent);
  // Handles one line; lines that are not stream records are skipped.
  void Line(std::string_view line);
  const claudeResult& Result() const { return result_; }

 private:
  SessionFn onSession_;
  EventFn onEvent_;
  toolLabels labels_;
  claudeResult result_;
};

// Reads lines until the end and hands each to a claudeStream.
claudeResult parseClaude(lineReader& lines, const SessionFn& onSession, const EventFn& onEvent);
// The "text" and "tool" events of an assistant message's content; records tool labels.
std::vector<Event> claudeEvents(std::string_view content, toolLabels& labels);
// The "image" events of a user message's content.
std::vector<Event> claudePictures(std::string_view content, const toolLabels& labels);

// Codex (the rest of the adapter is in codex.h).

std::string codexLogin(const base::Context& ctx, const std::string& binary);
Outcome runCodex(const base::Context& ctx, const Request& req, const SessionFn& onSession, const EventFn& onEvent);
base::Result<std::vector<std::string>> codexArgs(const base::Context& ctx, const std::string& binary,
                                                 const std::string& dir, const std::string& session, bool isolated);

// Not yet supported agents.
Outcome notYet(const std::string& name);

}  // namespace ovrin::program
