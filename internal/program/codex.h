// The parts of the Codex adapter: reading Codex's application-server
// messages, the labels of its items, the questions its approval requests
// become, and the conversation of one run. Only this module, its tests and
// its fuzz target include this header.
//
// Codex speaks JSON-RPC 2.0 on its standard streams, one message a line. The
// runner is the client: it sends requests with fixed ids (1 initialize, 2
// account/read or config/read, 3 thread/start or thread/resume, 4 turn/start,
// 5 turn/interrupt) and answers the requests Codex sends it (approvals).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/json.h"
#include "internal/program/internal.h"

namespace ovrin::program {

namespace rj = base::json;

// One message from Codex. A method with an id is a request, a method alone
// a notification, no method the answer to one of ours.
struct codexMessage {
  std::string_view ID;  // raw JSON, empty when absent or null
  std::string Method;
  rj::Value Params, Result;
  bool HasError = false;
  std::string ErrorMessage;
};
// Reads one output line; false when it is no message (not JSON, not an
// object, a field of the wrong kind). The message points into line.
bool readCodexMessage(std::string_view line, codexMessage& m);

// One item of a turn.
struct codexItem {
  std::string ID, Type, Text, Command, Query, Server, Tool;
  std::string Changes;  // raw JSON of "changes", empty when absent
  std::string Path;
  std::optional<std::string> Result;  // raw JSON of the result's "content", when there is a result

  // The label of the item shown as a tool call, empty when it is not one.
  std::string event() const;
};

// The parameters of a notification, as the adapter reads them.
struct codexNotice {
  std::string ThreadID, ItemID;
  std::string Changes;  // raw JSON, empty when absent
  std::optional<codexItem> Item;
  std::optional<std::string> TurnStatus;
  std::optional<std::string> TurnError;  // the turn error's message, when the turn has an error
};
bool readCodexNotice(rj::Value params, codexNotice& n);

// A raw JSON value decoded for writing back (an id, a requested value);
// null when it is missing or nested too deep to write.
json decodeRaw(std::string_view raw);

// The command a shell wrapper runs: "touch made.txt" for
// "/bin/bash -lc 'touch made.txt'"; any other text unchanged.
std::string unwrapShell(std::string_view command);

// The label of the account in the result of "account/read", empty when not
// logged in or unreadable.
std::string codexAccount(std::string_view result);

// The latest "changes" of each file-change item, by item id.
using codexChanges = std::unordered_map<std::string, std::string>;

// What one of Codex's requests is put to the user as.
struct codexAsk {
  std::string label;                         // the tool label; empty: refused without asking
  std::string input;                         // the input shown, JSON
  std::function<json(bool allowed)> answer;  // the "result" of the answer
};
// The question a request from Codex becomes; nothing when the method is not
// supported here.
std::optional<codexAsk> codexQuestion(const codexChanges& changes, std::string_view method, rj::Value params);

// Sends "initialize" (id 1) and the "initialized" notification.
void codexHello(const Send& send);

// The thread request's parameters (id 3): the service's MCP server, or with
// servers given (isolated runs) those servers disabled and apps and plugins
// off.
json codexThreadParams(const Request& req, const std::vector<std::string>* disable);

// One run's conversation with Codex, fed line by line on the conversation's
// thread. Questions to the user go to ask, which runs the given work on a
// thread of its own (or at once, in tests).
class codexConversation {
 public:
  using Spawn = std::function<void(std::function<void()> work)>;
  codexConversation(const Request& req, const base::Context& questions, SessionFn onSession, EventFn onEvent,
                    Spawn spawn);

  void Start(const Send& send);
  // Handles one line; true when the conversation is finished.
  bool Line(std::string_view line, const Send& send);
  // The message that interrupts the turn, when it has begun.
  std::optional<json> Stop() const;

  const std::string& Thread() const { return thread_; }
  const std::string& Result() const { return result_; }
  // Set when the run failed by what Codex said ("Codex: ...").
  const std::optional<base::Error>& Failure() const { return failure_; }

 private:
  void request(const codexMessage& m, const Send& send);
  void notice(const codexMessage& m);
  bool answer(const codexMessage& m, const Send& send);
  bool fail(std::string text);
  void sendThread(const Send& send, const std::vector<std::string>* disable);

  const Request& req_;
  const base::Context& questions_;
  SessionFn onSession_;
  EventFn onEvent_;
  Spawn spawn_;
  enum class step { configuring, opening, starting, running } step_ = step::opening;
  std::string thread_, turn_, result_;
  codexChanges changes_;
  std::optional<base::Error> failure_;
};

}  // namespace ovrin::program
