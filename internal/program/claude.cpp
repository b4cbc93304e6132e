// The Claude Code adapter: the login check, one run in print mode with
// streaming JSON output, and the arguments that resume a session.
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/program/internal.h"

namespace ovrin::program {

namespace {

// 1 << 20 is 1,048,576; claudeLogin discards status output that was cut at this limit.
constexpr size_t kStatusLimit = 1 << 20;
// How long the login check may take.
constexpr base::Duration kLoginLimit = std::chrono::seconds(20);

}  // namespace

// Turns the JSON of the login status into a short label. The first case that applies wins: not
// logged in gives "", then an API key, a provider other than "firstParty", the subscription, and
// last the login method. So provider "bedrock" with subscription "pro" gives "bedrock", while
// "firstParty" with "max" gives "Max subscription".
std::string claudeLabel(std::string_view status, bool apiKey) {
  // The false turns parse exceptions off, so text that is not JSON comes back as a discarded value
  // and ends in the check below.
  json j = json::parse(status, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  // Any field of the wrong kind makes the record unreadable.
  bool loggedIn = false;
  std::string method, provider, subscription;
  // Read returns something true when it fails, so the first field of the wrong kind ends the
  // chain. Absent fields keep their defaults.
  if (base::json::Read(j, "loggedIn", loggedIn) || base::json::Read(j, "authMethod", method) ||
      base::json::Read(j, "apiProvider", provider) || base::json::Read(j, "subscriptionType", subscription)) {
    return "";
  }
  if (!loggedIn) return "";
  if (apiKey) return "API key";
  if (!provider.empty() && provider != "firstParty") return provider;
  if (!subscription.empty()) {
    // The cast matters because toupper is undefined for negative char values. Only the first
    // letter changes: "team plan" becomes "Team plan".
    subscription[0] = char(std::toupper(static_cast<unsigned char>(subscription[0])));
    return subscription + " subscription";
  }
  // May itself be empty, so "" does not always mean logged out.
  return method;
}

std::string claudeLogin(const base::Context& ctx, const std::string& binary) {
  auto out = base::proc::Run(ctx,
                             {.path = binary,
                              .args = {"auth", "status"},
                              .env = environment(binary),
                              .stdoutMode = base::proc::Out::Capture,
                              .captureLimit = kStatusLimit},
                             kLoginLimit);
  // Output that was cut is incomplete JSON, so it counts as no answer, like a failure to run.
  if (!out || out->outCut) return "";
  return claudeLabel(out->out, !base::proc::Getenv("ANTHROPIC_API_KEY").empty());
}

// The server names used as keys here are repeated in claudeRunArgs ("mcp__runner__approve",
// "mcp__ovrin"); renaming one here without the other breaks the approval tool or the allowed
// tools.
json claudeMCPConfig(const Request& req, const std::string& self) {
  json runner = json::object();
  runner["type"] = "stdio";
  runner["command"] = self;
  runner["args"] = json::array({"approve-mcp"});
  runner["env"] = json::object();
  runner["env"]["OVRIN_SERVER"] = req.Server;
  runner["env"]["OVRIN_TASK_TOKEN"] = req.Token;
  json servers = json::object();
  servers["runner"] = std::move(runner);
  if (!req.Isolated) {
    json ovrin = json::object();
    ovrin["type"] = "http";
    ovrin["url"] = req.MCPURL;
    ovrin["headers"] = json::object();
    ovrin["headers"]["Authorization"] = "Bearer " + req.Token;
    servers["ovrin"] = std::move(ovrin);
  }
  json config = json::object();
  config["mcpServers"] = std::move(servers);
  return config;
}

// The prompt is not among the arguments, since runClaude passes it as input. The two paths must
// name files that are already written when the program starts.
std::vector<std::string> claudeRunArgs(const Request& req, const std::string& mcpConfig, const std::string& context) {
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--permission-mode",
                                   "acceptEdits",
                                   "--mcp-config",
                                   mcpConfig,
                                   "--permission-prompt-tool",
                                   "mcp__runner__approve",
                                   "--append-system-prompt-file",
                                   context};
  // An isolated run takes its MCP servers from the given file alone; otherwise the tools of the
  // ovrin server are allowed without asking.
  if (req.Isolated) {
    args.emplace_back("--strict-mcp-config");
  } else {
    args.emplace_back("--allowedTools");
    args.emplace_back("mcp__ovrin");
  }
  if (!req.SessionID.empty()) {
    args.emplace_back("--resume");
    args.push_back(req.SessionID);
  }
  return args;
}

// Takes the session as given, without checking that it is set, and never fails.
base::Result<std::vector<std::string>> claudeArgs(const base::Context&, const std::string&, const std::string&,
                                                  const std::string& session, bool isolated) {
  std::vector<std::string> args = {"--resume", session};
  if (isolated) args.emplace_back("--strict-mcp-config");
  return args;
}

// Writes the two private files, runs the program through converse while a claudeStream reads its
// lines, then combines what the stream found with how the process ended.
Outcome runClaude(const base::Context& ctx, const Request& req, const SessionFn& onSession, const EventFn& onEvent) {
  auto self = base::proc::ExecutablePath();
  if (!self) return Outcome{.SessionID = {}, .Result = {}, .Err = base::Error("cannot find executable path")};

  const std::string mcpPath = base::fs::Join(req.Private, "mcp.json");
  const std::string contextPath = base::fs::Join(req.Private, "context.md");
  std::string config;
  try {
    // dump throws when a string is not valid UTF-8, for instance a bad byte in the MCP URL, so the
    // exception becomes the outcome's error here.
    config = claudeMCPConfig(req, base::fs::Absolute(*self)).dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Outcome{.SessionID = {}, .Result = {}, .Err = base::Error(base::errtext::JSON(e))};
  }
  if (auto w = writePrivate(mcpPath, config); !w) return Outcome{.SessionID = {}, .Result = {}, .Err = w.error()};
  if (auto w = writeContext(req); !w) return Outcome{.SessionID = {}, .Result = {}, .Err = w.error()};

  // Claude Code reads the prompt to the end of its input and streams its
  // work. Cancelling interrupts it, and it winds down on its own: from the
  // interrupt (or its exit, whichever comes first) it has a while before it
  // is killed and its output no longer passed on.
  conversation c;
  c.req = req;
  // Changes the copy of the request only; the caller's timings stay as they were.
  c.req.Timings.grace = c.req.Timings.drain = req.Timings.interrupt;
  c.args = claudeRunArgs(req, mcpPath, contextPath);
  c.extraEnv = {"CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT=0"};
  c.input = req.Prompt;
  c.stopSignal = SIGINT;
  claudeStream stream(onSession, onEvent);
  c.onLine = [&stream](std::string_view line, const Send&) {
    stream.Line(line);
    return false;  // the stream ends with the output
  };
  auto ended = converse(ctx, c);
  // No outcome of the stream is used when converse itself fails, as when the program cannot be
  // started.
  if (!ended) return Outcome{.SessionID = {}, .Result = {}, .Err = ended.error()};

  const claudeResult& r = stream.Result();
  Outcome out{.SessionID = r.SessionID, .Result = r.Result, .Err = r.Err};
  // A cancelled or expired context outranks any error of the stream, but the session ID and result
  // gathered so far are kept.
  if (auto err = ctx.Err()) {
    out.Err = *err;
  } else if (!out.Err && out.Result.empty() && ended->exit && !ended->exit->Ok()) {
    std::string reason(base::TrimSpace(ended->errors));
    if (reason.empty()) reason = ended->exit->Text();
    out.Err = base::Error(fmt::format("Claude Code stopped early: {}", reason));
  }
  return out;
}

}  // namespace ovrin::program
