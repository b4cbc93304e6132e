// The permission prompt bridge. Ask puts an agent's permission question to the
// user through the service (posted with the task's token, then read again at
// a poll interval until the user answers in the web app or on the panel).
// Serve offers Ask to Claude Code as the one tool "approve" of a small Model
// Context Protocol server on standard input and output; Main is that server
// as the `approve-mcp` role of the executable. The other agents' adapters get
// Ask directly, bound by MakeAsker, as their Request's asker.
//
//   api::Client client(task.server, task.Token);
//   auto asker = approve::MakeAsker(client, std::chrono::seconds(2));
//   auto [allowed, message] = asker(ctx, "codex-7", "Bash", R"({"command":"ls"})");
//
//   // the role: ovrin-runner approve-mcp
//   return approve::Main(ctx);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/program/program.h"

namespace ovrin::approve {

// The refusal texts handed to the agent.
inline constexpr std::string_view kNotUnderstood = "The permission request was not understood.";
inline constexpr std::string_view kUserDenied =
    "The user did not allow this. Do not try to do the same thing another way; carry on without it, or "
    "finish and say what is missing.";
inline constexpr std::string_view kCouldNotAsk = "Permission could not be asked for: ";
inline constexpr std::string_view kStopped = "The task was stopped.";
// Followed by what is wrong with the request and a full stop.
inline constexpr std::string_view kUnreadable = "The permission request could not be read: ";

// The poll interval of the product.
inline constexpr base::Duration kPollInterval = std::chrono::seconds(2);

// The key a question is posted under: the use identifier cut to its first 60
// bytes, ":", and 32 lower-case hex digits (the first 16 bytes of SHA-256 of
// tool + "\n" + input). The same identifier, tool and input give the same key.
std::string QuestionKey(std::string_view useID, std::string_view tool, std::string_view input);

// Asks the user whether the tool may run with this input (raw JSON) and
// waits for the answer, polling every interval. Returns (true, "") when
// allowed, otherwise (false, the refusal text for the agent). Network and
// server errors are retried without limit; a 4xx answer other than 408 and
// 429 ends the wait, and so does the end of ctx ("The task was stopped.").
// Any thread may call it; calls are independent.
std::pair<bool, std::string> Ask(const base::Context& ctx, const api::Client& client, const std::string& useID,
                                 const std::string& label, base::Duration interval, const std::string& input);

// Ask bound to a client and interval, as the agents' adapters take it.
program::Asker MakeAsker(api::Client client, base::Duration interval = kPollInterval);

// Serves MCP on the file descriptors `in` and `out` (one JSON-RPC message per
// line) until the input ends, fails, or ctx ends. Requests are read as a
// forgiving decoder reads them (lone surrogate escapes and bytes that are not
// UTF-8 become U+FFFD, numbers of any size are kept as written), and no
// request with an id goes unanswered: a "tools/call" line that still cannot
// be read, or that is longer than 64 MiB, is denied with the reason, any
// other such request gets a parse error. Every "tools/call" is asked on a
// thread of its own; at the end the questions still waiting are refused
// with "The task was stopped.", their answers written, and Serve returns once
// every question thread has finished. Returns the read error, or success at
// the end of input or of ctx. The descriptors stay open (the caller's).
base::Result<void> Serve(const base::Context& ctx, const api::Client& client, int in, int out, base::Duration interval);

// The `approve-mcp` role: serves MCP on standard input and output for the
// service and task token named by OVRIN_SERVER and OVRIN_TASK_TOKEN, polling
// every 2 seconds. For tests only, OVRIN_APPROVE_POLL_MS (a whole number of
// milliseconds, at least 1) replaces the poll interval.
base::Result<void> Main(const base::Context& ctx);

}  // namespace ovrin::approve
