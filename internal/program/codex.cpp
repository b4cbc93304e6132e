// The Codex adapter: the login check and the run, both a conversation with
// Codex's application server, and the arguments that resume a thread.
#include "internal/program/codex.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace ovrin::program {

namespace {

constexpr const char* kName = "Codex";
// 4 << 20 is 4,194,304. Output beyond this limit is cut, and codexArgs then refuses to go on,
// because a cut list could lack a tool that has to be turned off.
constexpr size_t kToolListLimit = 4 << 20;
// How long the login check and the listing of connected tools may take.
constexpr base::Duration kCheckLimit = std::chrono::seconds(20);

// The id goes out as a JSON number and answer() compares it as raw text, so the request sent with
// 3 is matched by the text 3 without quotes.
json rpc(int id, const char* method, json params) {
  json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  m["params"] = std::move(params);
  return m;
}

json reply(std::string_view id, json result) {
  json m = {{"jsonrpc", "2.0"}};
  // The id arrives as raw JSON and is decoded, not copied in as text, so a number goes back as a
  // number and a string as a string.
  m["id"] = decodeRaw(id);
  m["result"] = std::move(result);
  return m;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The question threads of a run. Threads that have answered are joined as
// new ones start, so a long run does not gather them.
class askers {
 public:
  void spawn(std::function<void()> work) {
    // Erasing an entry destroys its jthread, which joins it. The flag is set after the work has
    // returned, so this join waits just for the thread to wind up, not for a user's answer. The
    // vector has no lock: spawn and join must not run at the same time.
    std::erase_if(threads_, [](const entry& e) { return e.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([work = std::move(work), done] {
                          work();
                          done->store(true);
                        }),
                        done});
  }
  // Blocks until the work of every remaining thread has returned. The work takes no stop token, so
  // whatever it waits on must be cancelled beforehand.
  void join() { threads_.clear(); }

 private:
  struct entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<entry> threads_;
};

}  // namespace

void codexHello(const Send& send) {
  send(rpc(1, "initialize", {{"clientInfo", {{"name", "ovrin-runner"}, {"title", "Ovrin Runner"}, {"version", "1"}}}}));
  // A notification carries no id, so no answer to it is awaited. Neither is the answer to
  // "initialize": the caller's next request follows at once.
  send(json{{"jsonrpc", "2.0"}, {"method", "initialized"}});
}

json codexThreadParams(const Request& req, const std::vector<std::string>* disable) {
  json config = json::object();
  json servers = json::object();
  // A null pointer and an empty list mean different things: null adds the service's own server,
  // while an empty list names no server but still turns apps and plugins off.
  if (!disable) {
    servers["ovrin"] = {{"url", req.MCPURL},
                        {"http_headers", {{"Authorization", "Bearer " + req.Token}}},
                        {"default_tools_approval_mode", "approve"}};
    config["mcp_servers"] = std::move(servers);
  } else {
    for (const auto& name : *disable) servers[name] = {{"enabled", false}};
    config["mcp_servers"] = std::move(servers);
    config["features"] = {{"apps", false}, {"plugins", false}};
  }
  json params = {{"cwd", req.Dir},
                 {"approvalPolicy", "on-request"},
                 {"approvalsReviewer", "user"},
                 {"sandbox", "workspace-write"},
                 {"developerInstructions", req.Context}};
  params["config"] = std::move(config);
  // sendThread picks "thread/resume" by this same test, so the method and the presence of threadId
  // must change together.
  if (!req.SessionID.empty()) params["threadId"] = req.SessionID;
  return params;
}

// The request and the questions context are kept by reference, so both must outlive the
// conversation and any question work still running.
codexConversation::codexConversation(const Request& req, const base::Context& questions, SessionFn onSession,
                                     EventFn onEvent, Spawn spawn)
    : req_(req),
      questions_(questions),
      onSession_(std::move(onSession)),
      onEvent_(std::move(onEvent)),
      spawn_(std::move(spawn)) {}

void codexConversation::Start(const Send& send) {
  codexHello(send);
  if (req_.Isolated) {
    // An isolated run has to learn the names of the configured servers before it opens the thread,
    // because the thread's parameters are where they are disabled. answer() goes on from here when
    // request 2 is answered.
    step_ = step::configuring;
    send(rpc(2, "config/read", {{"cwd", req_.Dir}}));
  } else {
    sendThread(send, nullptr);
  }
}

void codexConversation::sendThread(const Send& send, const std::vector<std::string>* disable) {
  step_ = step::opening;
  send(rpc(3, req_.SessionID.empty() ? "thread/start" : "thread/resume", codexThreadParams(req_, disable)));
}

// The turn's id is known once request 4 has been answered; before that there is no turn to name
// and nothing is returned.
std::optional<json> codexConversation::Stop() const {
  if (turn_.empty()) return std::nullopt;
  return rpc(5, "turn/interrupt", {{"threadId", thread_}, {"turnId", turn_}});
}

// Returns true, the value by which Line and answer report a finished conversation, so a caller can
// record the failure and end the run in one statement.
bool codexConversation::fail(std::string text) {
  failure_ = base::Error(fmt::format("Codex: {}", text));
  return true;
}

bool codexConversation::Line(std::string_view line, const Send& send) {
  codexMessage m;
  // A line that cannot be read as a message is skipped and the run goes on.
  if (!readCodexMessage(line, m)) return false;
  if (m.Method.empty()) return answer(m, send);
  if (!m.ID.empty()) {
    request(m, send);
    return false;
  }
  codexNotice n;
  if (!readCodexNotice(m.Params, n)) return false;

  // File changes are recorded whatever the thread: the approval that needs
  // them carries none of its own.
  if (n.Item && n.Item->Type == "fileChange") {
    // An empty change list does not replace one already recorded. The entry is dropped when the
    // item completes, so the map holds just the items still open.
    if (m.Method == "item/started" && !n.Item->Changes.empty()) changes_[n.Item->ID] = n.Item->Changes;
    if (m.Method == "item/completed") changes_.erase(n.Item->ID);
  }
  if (m.Method == "item/fileChange/patchUpdated" && !n.Changes.empty()) changes_[n.ItemID] = n.Changes;

  // The test for an empty thread_ matters before the thread is open: a notice without a thread id
  // would otherwise compare equal and be taken as the run's own.
  if (thread_.empty() || n.ThreadID != thread_) return false;  // a sub-agent's thread
  if (m.Method == "item/started" && n.Item) {
    if (auto label = n.Item->event(); !blank(label)) onEvent_(Event{.Kind = "tool", .Body = label, .Picture = {}});
  } else if (m.Method == "item/completed" && n.Item) {
    const codexItem& item = *n.Item;
    if (item.Type == "imageView" && !item.Path.empty()) {
      // A relative path is taken from the run's directory: with "/work" as the directory,
      // "out/a.png" is read from "/work/out/a.png", while the event's text keeps the path as Codex
      // gave it.
      std::string path = (!item.Path.empty() && item.Path[0] == '/') ? item.Path : base::fs::Join(req_.Dir, item.Path);
      onEvent_(Event{.Kind = "image", .Body = item.Path, .Picture = Picture{.Data = {}, .Path = path}});
    } else if (item.Type == "webSearch") {
      onEvent_(
          Event{.Kind = "tool", .Body = item.Query.empty() ? "WebSearch" : "WebSearch: " + item.Query, .Picture = {}});
    } else if (item.Type == "mcpToolCall" && item.Result) {
      std::string label = item.event();
      for (auto& p : mcpPictures(*item.Result)) {
        onEvent_(Event{
            .Kind = "image", .Body = blank(label) ? "Picture" : "Picture from " + label, .Picture = std::move(p)});
      }
    } else if (item.Type == "agentMessage" && !blank(item.Text)) {
      // Each message replaces the one before, so the result of the run is the last agent message
      // that is not blank. Earlier ones still reach the user as events.
      result_ = item.Text;
      onEvent_(Event{.Kind = "text", .Body = item.Text, .Picture = {}});
    }
  } else if (m.Method == "turn/completed" && n.TurnStatus) {
    // The error is looked at before the status because its message says more. Without one, a
    // status such as "interrupted" ends the run with "Codex: the work was interrupted".
    if (n.TurnError) return fail(*n.TurnError);
    if (*n.TurnStatus == "completed") return true;
    return fail("the work was " + *n.TurnStatus);
  }
  return false;
}

bool codexConversation::answer(const codexMessage& m, const Send& send) {
  if (m.ID == "5") return false;  // the interrupt: the turn's end says how it went
  // This covers the answer to "initialize" too: an error there ends the run although nothing waits
  // for its success.
  if (m.HasError) return fail(m.ErrorMessage);
  if (m.ID == "2" && step_ == step::configuring) {
    // Every server the user configured is turned off by name; when the names
    // cannot be read the run must not go on with them on.
    std::vector<std::string> names;
    // A configuration without "config" or "mcp_servers" passes with no names, since there is
    // nothing to turn off. A value of the wrong kind makes the whole reading fail.
    bool fine = rj::ObjectOrNull(m.Result) && rj::Members(m.Result, [&](std::string_view key, rj::Value config) {
                  if (key != "config") return true;
                  if (!rj::ObjectOrNull(config)) return false;
                  return rj::Members(config, [&](std::string_view k, rj::Value servers) {
                    if (k != "mcp_servers") return true;
                    if (!rj::ObjectOrNull(servers)) return false;
                    // Should "mcp_servers" occur twice in the object, the names of the later one
                    // replace those of the earlier.
                    names.clear();
                    return rj::Members(servers, [&](std::string_view name, rj::Value) {
                      names.emplace_back(name);
                      return true;
                    });
                  });
                });
    if (!fine) {
      // Set directly and not through fail(), whose "Codex: " prefix would double the name this
      // text begins with.
      failure_ = base::Error("Codex's connected tools could not be turned off: its configuration could not be read");
      return true;
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    sendThread(send, &names);
    return false;
  }
  if (m.ID == "3" && step_ == step::opening) {
    std::string id;
    rj::Members(m.Result, [&](std::string_view key, rj::Value thread) {
      if (key == "thread") {
        rj::Members(thread, [&](std::string_view k, rj::Value v) {
          if (k == "id") rj::String(v, id);
          return true;
        });
      }
      return true;
    });
    if (id.empty()) return fail("it opened no thread");
    // Set before the turn is requested, so that Line recognises the turn's first notices as
    // belonging to this run.
    thread_ = id;
    step_ = step::starting;
    onSession_(thread_);
    json input = json::array({{{"type", "text"}, {"text", req_.Prompt}}});
    send(rpc(4, "turn/start", {{"threadId", thread_}, {"input", std::move(input)}}));
    return false;
  }
  if (m.ID == "4" && step_ == step::starting) {
    rj::Members(m.Result, [&](std::string_view key, rj::Value turn) {
      if (key == "turn") {
        rj::Members(turn, [&](std::string_view k, rj::Value v) {
          // From here on Stop has a turn to interrupt. If the answer holds no id, turn_ stays
          // empty and Stop returns nothing.
          if (k == "id") rj::String(v, turn_);
          return true;
        });
      }
      return true;
    });
    step_ = step::running;
  }
  return false;
}

void codexConversation::request(const codexMessage& m, const Send& send) {
  auto q = codexQuestion(changes_, m.Method, m.Params);
  if (!q) {
    json err = {{"jsonrpc", "2.0"}};
    err["id"] = decodeRaw(m.ID);
    // -32601 is JSON-RPC's code for a method that is not found. Codex gets an answer even to a
    // request the adapter does not know, so it is not left waiting.
    err["error"] = {{"code", -32601}, {"message", "Not supported here"}};
    send(err);
    return;
  }
  // With no label to show or no way to ask, the request is refused at once.
  if (q->label.empty() || !req_.Ask) {
    send(reply(m.ID, q->answer(false)));
    return;
  }
  // The work may outlast this call, so it owns copies of the id, the question and send; m points
  // into a line that may be gone by then. It also uses this object, which must stay alive until
  // the work is done. Lines can be handled meanwhile, so send may be called from several threads.
  spawn_([this, send, id = std::string(m.ID), q = std::move(*q)] {
    // The id is raw JSON: request 7 is asked as "codex-7", and a string id keeps its quotes.
    auto [allowed, message] = req_.Ask(questions_, "codex-" + id, q.label, q.input);
    (void)message;  // Codex takes no reason with a refusal
    send(reply(id, q.answer(allowed)));
  });
}

Outcome runCodex(const base::Context& ctx, const Request& req, const SessionFn& onSession, const EventFn& onEvent) {
  auto [questions, endQuestions] = base::WithCancel(ctx);
  askers asking;
  codexConversation conv(req, questions, onSession, onEvent,
                         [&asking](std::function<void()> work) { asking.spawn(std::move(work)); });
  conversation c{.req = req,
                 .args = {"app-server"},
                 .extraEnv = {},
                 .start = [&](const Send& send) { conv.Start(send); },
                 .onLine = [&](std::string_view line, const Send& send) { return conv.Line(line, send); },
                 .stop = [&] { return conv.Stop(); }};
  auto err = talk(ctx, kName, c);
  // Cancelling comes before joining: it tells a pending question to give up, where join alone
  // would wait for the user's answer. Both come before conv goes out of scope, because the
  // question threads use it.
  endQuestions();
  asking.join();

  // The thread id is kept whatever the outcome, so a failed run still names its session. An error
  // from talk takes precedence over the conversation's own failure, and just the latter clears the
  // result.
  Outcome out{.SessionID = conv.Thread(), .Result = conv.Result(), .Err = {}};
  if (err) {
    out.Err = *err;
  } else if (conv.Failure()) {
    out.Err = conv.Failure();
    out.Result.clear();
  }
  return out;
}

std::string codexLogin(const base::Context& ctx, const std::string& binary) {
  auto [check, cancel] = base::WithTimeout(ctx, kCheckLimit);
  std::string label;
  conversation c;
  c.req.Binary = binary;
  c.args = {"app-server"};
  c.start = [](const Send& send) {
    codexHello(send);
    send(rpc(2, "account/read", json::object()));
  };
  c.onLine = [&](std::string_view line, const Send&) {
    codexMessage m;
    // The answer to "initialize", notifications and requests are passed over; the check ends with
    // the answer to request 2.
    if (!readCodexMessage(line, m) || !m.Method.empty() || m.ID != "2") return false;
    label = codexAccount(m.Result.Raw());
    return true;
  };
  // An error or a timeout gives the same empty label as not being logged in, even if an account
  // had been read by then.
  if (talk(check, kName, c)) return "";
  return label;
}

// For session "s1" the plain result is "resume s1". An isolated one with a tool "docs" adds
// "--disable apps --disable plugins --config mcp_servers.docs.enabled=false". If any tool cannot
// be turned off, no arguments are returned at all.
base::Result<std::vector<std::string>> codexArgs(const base::Context& ctx, const std::string& binary,
                                                 const std::string& dir, const std::string& session, bool isolated) {
  std::vector<std::string> args = {"resume", session};
  if (!isolated) return args;
  for (const char* a : {"--disable", "apps", "--disable", "plugins"}) args.emplace_back(a);

  auto off = [](const std::string& why) {
    return base::Fail(fmt::format("Codex's connected tools could not be turned off: {}", why));
  };
  auto listed = base::proc::Run(ctx,
                                {.path = binary,
                                 .args = {"--disable", "apps", "--disable", "plugins", "mcp", "list", "--json"},
                                 .dir = dir,
                                 .env = environment(binary),
                                 .stdoutMode = base::proc::Out::Capture,
                                 .captureLimit = kToolListLimit},
                                kCheckLimit);
  if (!listed) return off(listed.error().Text());
  if (!listed->exit.Ok()) return off(listed->exit.Text());
  if (listed->outCut) return off("the list is too long");
  rj::Value list;
  std::vector<std::string> names;
  bool fine = rj::Parse(listed->out, list) && rj::ArrayOrNull(list) && rj::Elements(list, [&](rj::Value tool) {
                std::string name;
                bool ok = rj::ObjectOrNull(tool) && rj::Members(tool, [&](std::string_view k, rj::Value v) {
                            return k != "name" || rj::String(v, name);
                          });
                names.push_back(std::move(name));
                return ok;
              });
  if (!fine) return off("the list is not a list of tools");
  for (const auto& name : names) {
    // The name is written unquoted into a dotted configuration key, where an odd character could
    // make it address something else. A name that does not match as a whole fails the call and is
    // not skipped, since skipping would leave that tool on.
    if (!re2::RE2::FullMatch(name, namePattern())) {
      return base::Fail(fmt::format("Codex's connected tool {} could not be turned off", base::errtext::Quote(name)));
    }
    args.emplace_back("--config");
    args.push_back("mcp_servers." + name + ".enabled=false");
  }
  return args;
}

}  // namespace ovrin::program
