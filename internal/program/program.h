// The coding agents the runner works with: Claude Code, Codex, OpenCode and
// Pi, one `Program` record each in a fixed table. Through a record the rest
// of the runner finds the agent's executable, asks how the user is logged in
// to it, runs one task with it, and builds the command line that continues a
// finished task's session in a terminal. Task execution, the runner loop and
// the terminal relay call it.
//
//   auto prog = program::Get(task.Program);          // "" means Claude Code
//   if (!prog) return fail(prog.error());
//   auto bin = (*prog)->Find();                      // absolute path or "... is not installed ..."
//   program::Outcome out = (*prog)->Run(ctx, req, onSession, onEvent);
//   if (out.Err) ...                                 // cancelled: the context's error
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace ovrin::program {

// A picture an agent produced: exactly one of the decoded image bytes (Data)
// or the path of an image file on disk (Path) is set.
struct Picture {
  std::string Data;
  std::string Path;
};

// One progress item. Kind is "text" (a message of the agent), "tool" (the
// label of a tool call), "image" (Body is the caption, Picture is set) or
// "notice" (an informational line for the user).
struct Event {
  std::string Kind;
  std::string Body;
  std::optional<program::Picture> Picture;
};

// The result of one run. Err is absent on success; a cancelled run has the
// context's error and keeps the session identifier and result seen so far.
struct Outcome {
  std::string SessionID;
  std::string Result;
  std::optional<base::Error> Err;
};

// Puts a tool-use question to the user: (context, question id, tool label,
// tool input as raw JSON text) -> (allowed, message to hand the agent when
// refused). Blocks until answered, the context ends, or asking fails. The
// one asker type of the runner: the permission bridge makes it
// (approve::MakeAsker), task execution hands it to the agents.
using Asker = std::function<std::pair<bool, std::string>(const base::Context& ctx, const std::string& id,
                                                         const std::string& label, const std::string& input)>;

// The waits of an agent run; the defaults are the product's. Each Request
// carries its own, so tests run the same code at millisecond scale.
struct Timings {
  base::Duration grace = std::chrono::seconds(5);           // after the stop message, before the group is killed
  base::Duration drain = std::chrono::seconds(5);           // output drain after the agent exited
  base::Duration exitWait = std::chrono::seconds(5);        // wait for the exit status after the conversation
  base::Duration interrupt = std::chrono::seconds(10);      // Claude Code: from SIGINT (or exit) to the kill
  base::Duration openCodePrompt = std::chrono::seconds(3);  // OpenCode: before the first prompt, unless isolated
};

// What one agent run is given; filled by task execution.
struct Request {
  std::string Binary;            // absolute path of the executable, from Find
  std::string Dir;               // the folder the agent works in
  std::string Private;           // the task's private folder for per-run files
  std::string Prompt;            // the user's request
  std::string SessionID;         // the agent's session to continue; empty for a fresh start
  std::string Context;           // the system context for the agent
  std::string Server;            // the service's base address
  std::string Token;             // the task's bearer token
  std::string MCPURL;            // the service's MCP server for this task
  bool Isolated = false;         // no service tools, agent's own connected tools off where possible
  std::vector<std::string> Env;  // further "NAME=value" entries for the agent
  Asker Ask;
  program::Timings Timings;  // the run's waits
};

// Called with the agent's session identifier each time it becomes known or changes.
using SessionFn = std::function<void(const std::string&)>;
// Called with each progress event, in order.
using EventFn = std::function<void(const Event&)>;

// One coding agent.
struct Program {
  std::string ID;                   // the task record's Program value, reported to the service
  std::string Name;                 // display name
  std::string command;              // the executable's file name
  std::vector<std::string> places;  // extra folders to search, relative to the home folder
  std::string help;                 // the maker's installation page
  std::function<std::string(const base::Context&, const std::string&)> login;
  std::function<Outcome(const base::Context&, const Request&, const SessionFn&, const EventFn&)> run;
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& binary,
                                                       const std::string& dir, const std::string& session,
                                                       bool isolated)>
      resume;
  // Entries ("NAME=value") the terminal's command line sets for a session
  // of this folder; may be empty. An error fails Resume.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& binary,
                                                       const std::string& dir, bool isolated)>
      env;

  // The absolute path of the executable: the search path first, then the
  // usual install folders. Error: "<Name> is not installed on this machine; see <help>".
  base::Result<std::string> Find() const;
  // How the user is logged in ("API key", "Max subscription", ...); empty when
  // not logged in or not usable (or when the check takes longer than ctx or
  // 20 seconds allow). Safe to call for all agents at once.
  std::string Login(const base::Context& ctx, const std::string& binary) const;
  // Runs one task. Cancelling ctx stops the agent; Err is then ctx's error.
  // The callbacks may be called from a thread of the run.
  Outcome Run(const base::Context& ctx, const Request& req, const SessionFn& onSession, const EventFn& onEvent) const;
  // The full command line (executable first) that continues session
  // interactively in dir.
  base::Result<std::vector<std::string>> Resume(const base::Context& ctx, const std::string& binary,
                                                const std::string& dir, const std::string& session,
                                                bool isolated) const;
};

// The four agents, in the order they are reported to the service.
const std::vector<Program>& Registry();

// An agent installed on this machine, and whether it can take tasks.
struct Installed {
  std::string ID, Name;
  std::string Path;   // the executable, from Find
  std::string Login;  // how the user is logged in; empty when the agent cannot be used
  std::string Why;    // with no Login: what keeps it from being used ("not logged in", ...)
  bool operator==(const Installed&) const = default;
};

// The installed agents, in the registry's order, each asked at once (a
// thread each) how the user is logged in and, when it cannot be used, why
// not: "not logged in", an OpenCode too old, a Pi too old or without the
// Node.js it needs. Agents not installed are left out. Any thread.
std::vector<Installed> Survey(const base::Context& ctx);

// The agent with this identifier ("" means "claude"). Error: `this version of
// Ovrin Runner does not know "x"; update it`.
base::Result<const Program*> Get(const std::string& id);

}  // namespace ovrin::program
