// The OpenCode adapter's parts: the version check, the permission rules and
// the configuration handed to OpenCode, and the Agent Client Protocol (ACP)
// conversation of one run. Only this module and its tests include it.
//
// OpenCode 2 takes the runner's rules as a "permissions" list; OpenCode 1
// knows only its "permission" object, so for it the same policy is written
// as that object on an agent of the runner's own (see openCodeV1Config).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/json.h"
#include "internal/program/internal.h"

namespace ovrin::program {

// One permission rule. For OpenCode 2 the fields are its action, resource and
// effect; for OpenCode 1 its permission name, pattern and action.
struct openCodeRule {
  std::string Action;
  std::string Resource;
  std::string Effect;
  bool operator==(const openCodeRule&) const = default;
};

// What OpenCode says about itself: true for version 2 or newer, false for a
// version 1. Errors: "OpenCode could not be started: ...", "OpenCode did not
// say which version it is", "OpenCode 0.9.1 is too old; Ovrin needs version 1
// or newer".
base::Result<bool> openCodeIsNew(const base::Context& ctx, const std::string& binary);
// The same decision from the output of "--version".
base::Result<bool> openCodeVersion(std::string_view output);

// Runs binary with args in dir (none: the current folder) in the agent
// environment, within 30 seconds, and returns its standard output. Error: the
// start failure, the time limit, or the exit status with the last line of its
// error output.
base::Result<std::string> openCodeOutput(const base::Context& ctx, const std::string& binary, const std::string& dir,
                                         const std::vector<std::string>& args);

// OpenCode 2: the user's rules from the settings answer (a list of entries
// whose "info" holds "permissions"), in order; an error when it does not
// decode.
base::Result<std::vector<openCodeRule>> openCodeOwnRules(std::string_view settings);
// The runner's rules, then own, then the question denial and, for isolated
// runs, the execute denial. v1 names the actions as OpenCode 1 does.
std::vector<openCodeRule> openCodeRules(const std::vector<openCodeRule>& own, bool isolated, bool v1 = false);

// What the runner reads from OpenCode 1's resolved settings ("debug config").
struct openCodeV1Settings {
  std::vector<openCodeRule> rules;     // the "permission" object, flattened in order
  std::vector<std::string> servers;    // the configured MCP servers
  std::vector<std::string> subagents;  // the user's agents that a task may start as subagents
};
base::Result<openCodeV1Settings> openCodeV1Own(std::string_view settings);
// An OpenCode 1 "permission" object that decides as the rules do, in order
// (the last matching rule decides).
json openCodeV1Permission(const std::vector<openCodeRule>& rules);

// The configuration text of a run (the value of OPENCODE_CONFIG_CONTENT).
json openCodeV2Config(const std::vector<openCodeRule>& rules, const std::string& context, bool isolated);
json openCodeV1Config(const openCodeV1Settings& own, const std::string& context, bool isolated);
// Checks the version, reads the user's settings in req.Dir and builds the
// configuration. isNew, when given, is set to the version check's answer.
base::Result<std::string> openCodeConfig(const base::Context& ctx, const Request& req, bool* isNew = nullptr);

// A tool call as ACP describes it.
struct openCodeCall {
  std::string ID;        // "toolCallId"
  std::string Name;      // "name"
  std::string Title;     // "title"
  std::string Kind;      // "kind"
  std::string RawInput;  // "rawInput", raw JSON (empty when missing)
};
// The label a permission question is asked with. OpenCode 2 names its tools;
// OpenCode 1 does not, and its title is the command or path, so there the
// kind comes first.
std::string openCodeLabel(const openCodeCall& call, bool v1);
// The pictures among a tool call's "content" (raw JSON).
std::vector<Picture> acpPictures(std::string_view content);

// The answer to a "session/request_permission" request with params: asks
// through ask and returns the "result" object. A refusal's message goes into
// refusals (dropped when it is full).
json openCodeAnswer(const base::Context& ctx, const Asker& ask, std::string_view params, bool v1,
                    const base::Queue<std::string>& refusals);

// One run's ACP conversation: fed the agent's output lines on the talk loop
// thread, it answers, asks, reports events and gathers the outcome.
class openCodeChat {
 public:
  struct Options {
    Request req;
    bool v1 = false;          // OpenCode 1: refusals end its turn, questions are labelled by kind
    base::Context task;       // the task's context: a cancelled turn after it ended finishes the run
    base::Context questions;  // ends the questions still waiting when the run returns
    SessionFn onSession;
    EventFn onEvent;
    base::Duration firstPromptWait = std::chrono::seconds(3);  // before the first prompt, unless isolated
    // Runs a question or the first prompt's sending off the loop thread;
    // runs it in place when empty (for tests of the reader alone).
    std::function<void(std::function<void()>)> spawn;
  };
  explicit openCodeChat(Options o);

  void Start(const Send& send);
  // Handles one output line; true when the conversation is over.
  bool Line(std::string_view line, const Send& send);
  // The message that stops the turn (session/cancel), once the session is ready.
  std::optional<json> Stop() const;
  // The outcome so far (the error of a failed conversation included).
  const Outcome& Result() const { return out_; }

 private:
  void flush();
  bool fail(std::string text);
  void prompt(const std::string& text, const Send& send);
  void update(base::json::Value params);
  bool promptAnswer(base::json::Value result, const Send& send);

  Options o_;
  Outcome out_;
  bool asked_ = false;  // the session request went out
  bool ready_ = false;
  int prompts_ = 0;
  std::string text_, messageID_;
  std::unordered_set<std::string> shown_;
  base::Queue<std::string> refusals_{100};
};

// The parts of the record.
std::string openCodeLogin(const base::Context& ctx, const std::string& binary);
Outcome runOpenCode(const base::Context& ctx, const Request& req, const SessionFn& onSession, const EventFn& onEvent);
base::Result<std::vector<std::string>> openCodeArgs(const base::Context& ctx, const std::string& binary,
                                                    const std::string& dir, const std::string& session, bool isolated);
base::Result<std::vector<std::string>> openCodeTerminalEnv(const base::Context& ctx, const std::string& binary,
                                                           const std::string& dir, bool isolated);

}  // namespace ovrin::program
