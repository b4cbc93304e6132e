// The Pi adapter's parts. Pi runs in its RPC mode, one JSON object a line
// each way, and loads an extension the runner writes for it, which puts every
// tool call to the runner before it runs and adds the service's MCP tools.
// Only this module and its tests include this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/program/internal.h"

namespace ovrin::program {

// The package that users install Pi from, for messages about one too old.
inline constexpr std::string_view kPiPackage = "@earendil-works/pi-coding-agent";

std::string piLogin(const base::Context& ctx, const std::string& binary);
Outcome runPi(const base::Context& ctx, const Request& req, const SessionFn& onSession, const EventFn& onEvent);
base::Result<std::vector<std::string>> piArgs(const base::Context& ctx, const std::string& binary,
                                              const std::string& dir, const std::string& session, bool isolated);

// The arguments of a run (after the executable), given the paths of the
// extension and of the context file.
std::vector<std::string> piRunArgs(const Request& req, const std::string& extension, const std::string& context);
// The environment a run adds: the service's MCP address and the task's token
// for the extension (not for isolated runs), and the search path when Pi's
// own node sits beside it.
std::vector<std::string> piRunEnv(const Request& req);

// True when the call may run without asking the user: reads, searches,
// listings and edits that stay inside folder (links resolved), and no edit
// of anything under .git or .pi.
bool piAllows(const std::string& folder, std::string_view tool, std::string_view input);
// path with its symbolic links resolved as far as it exists, the rest kept
// as it is; nothing when it cannot be resolved (a dangling link, a file in
// the middle of the path, no permission).
std::optional<std::string> realPath(const std::string& path);

// The label of a tool event: the tool's shown name, ": " and its main argument.
std::string piLabel(std::string_view tool, std::string_view args);
// The tool's name as the user knows it ("bash" is "Bash"); others unchanged.
std::string piToolName(std::string_view tool);

// The extension module, a fixed text written as "ovrin-runner.js".
std::string_view piExtension();

// What an installed Pi's package says of itself.
struct piPackage {
  std::string name;     // "@earendil-works/pi-coding-agent"
  std::string version;  // "1.10.0"
  std::string node;     // the Node.js it needs, "22.19.0"; empty when it does not say
};
// The package of the Pi at binary (links followed, a few folders up), or
// nothing (a compiled build, a wrapper script).
std::optional<piPackage> piPackageOf(const std::string& binary);
// Why this Pi cannot be driven (it lacks the end-of-work report), or nothing.
std::optional<std::string> piTooOld(const piPackage& pkg);
// Why Pi at binary cannot start with the node that env's search path gives
// it, or nothing (fine, not a Node.js launcher, or nothing to tell).
std::optional<std::string> piNodeProblem(const base::Context& ctx, const std::string& binary,
                                         const std::vector<std::string>& env);

// The handling of one conversation's lines. Confirmations put to the user
// run on threads of this object, with the questions context; they end when
// it is cancelled, and the destructor waits for them.
class piStream {
 public:
  // Either callback may be empty.
  piStream(const Request& req, base::Context questions, SessionFn onSession, EventFn onEvent);
  ~piStream();
  piStream(const piStream&) = delete;
  piStream& operator=(const piStream&) = delete;

  // The messages that start and stop the conversation.
  static json Start();
  static json Stop();
  // Handles one line of Pi's output; true when the conversation is finished.
  // Lines that do not decode are ignored.
  bool Line(std::string_view line, const Send& send);
  const Outcome& Result() const { return out_; }

 private:
  void fail(std::string_view text);
  bool response(std::string_view id, bool success, const std::string& error, const std::string& session,
                const std::string& disposition, const Send& send);
  void messageEnd(std::string_view message);
  void uiRequest(const std::string& id, const std::string& method, const std::string& title, std::string_view message,
                 const std::string& statusKey, const std::string& statusText, const Send& send);
  void confirm(const std::string& id, const std::string& title, std::string_view message, const Send& send);

  const std::string dir_;
  const std::string prompt_;
  const Asker ask_;
  base::Context questions_;
  SessionFn onSession_;
  EventFn onEvent_;
  bool ready_ = false;
  Outcome out_;
  base::Threads asking_;
};

}  // namespace ovrin::program
