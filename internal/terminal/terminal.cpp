#include "internal/terminal/terminal.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/cleanup.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/program/program.h"
#include "internal/terminal/control.h"
#include "internal/workspace/workspace.h"

namespace ovrin::terminal {

namespace {

using json = nlohmann::json;

std::string terminalName(int64_t thread) { return fmt::format("thread-{}", thread); }

// The browser's side of a session, as the terminal host's viewer.
class Browser : public mc::Viewer {
 public:
  explicit Browser(Channel& ch) : ch_(ch) {}
  base::Result<void> Output(std::string_view bytes) override { return ch_.Write(kBytes, bytes); }
  void Status(const mc::Status& s) override { ch_.Say({.Type = "status", .State = s.State, .Message = s.Msg}); }
  void Leave() {
    base::MutexLock l(mu_);
    left_ = true;
  }
  bool Left() const {
    base::MutexLock l(mu_);
    return left_;
  }

 private:
  Channel& ch_;
  mutable base::Mutex mu_;
  bool left_ OVRIN_GUARDED_BY(mu_) = false;
};

// Opens a socket and greets it: one text message out, one message back
// (whose content does not matter), all within the limit.
base::Result<std::unique_ptr<ws::Socket>> greet(const base::Context& ctx, const std::string& url, const json& greeting,
                                                base::Duration limit) {
  auto deadline = base::Clock::now() + limit;
  auto sock = ws::Socket::Dial(ctx, url, deadline);
  if (!sock) return base::Fail(sock.error());
  if (auto r = (*sock)->SendText(greeting.dump(), deadline); !r) {
    (*sock)->Abort();
    return base::Fail(r.error());
  }
  if (auto r = (*sock)->Read(ctx, deadline); !r) {
    (*sock)->Abort();
    return base::Fail(r.error());
  }
  return std::move(*sock);
}

// Reads the browser until it goes: keystrokes, sizes and focus to the terminal.
void readBrowser(const base::Context& ctx, Channel& ch, Browser& b, const mc::Attached& att) {
  for (;;) {
    auto rec = ch.Read(ctx);
    if (!rec) return b.Leave();
    if (rec->kind == kBytes) {
      if (!att.Type(rec->payload)) return;
      continue;
    }
    auto c = DecodeControl(rec->payload);
    if (!c) continue;
    if (c->Type == "resize" && c->Cols >= 2 && c->Rows >= 2) {
      if (!att.Resize(c->Cols, c->Rows)) return;
    } else if (c->Type == "focus") {
      if (!att.Focus(c->Focused)) return;
    }
  }
}

}  // namespace

const base::Error& NotAllowed() {
  static const base::Error e("terminals are not allowed any more");
  return e;
}

base::Duration RetryDelay(int failures, const Timings& t) {
  return std::min(t.retry * (1 << std::clamp(failures, 0, 5)), t.maxRetry);
}

std::string Title(std::string_view prompt) { return base::CutRunes(base::FoldSpace(prompt), 90); }

base::Result<void> CheckRelay(const std::string& url) {
  auto refuse = [] { return base::Fail("the relay's address must start with wss://"); };
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return refuse();
  std::string scheme = base::ToLowerASCII(u->scheme());
  if (scheme == "wss") return base::Ok();
  if (scheme == "ws" && config::NamesThisMachine(url)) return base::Ok();
  return refuse();
}

namespace {

const base::Error& TooMany() {
  static const base::Error e("too many terminals are open on this machine; close one and try again");
  return e;
}

}  // namespace

Host::Host(config::Store store, base::P256 key, PrepareFn prepare, ChangedFn changed, Timings t)
    : store_(std::move(store)),
      prepare_(std::move(prepare)),
      changed_(std::move(changed)),
      t_(t),
      key_(std::make_shared<const base::P256>(std::move(key))) {}

Host::~Host() = default;

base::Result<std::unique_ptr<Host>> NewHost(config::Store store, PrepareFn prepare, ChangedFn changed, Timings t) {
  auto key = base::P256::Generate();
  if (!key) return base::Fail(key.error());
  return std::make_unique<Host>(std::move(store), std::move(*key), std::move(prepare), std::move(changed), t);
}

std::string Host::Key(const config::Config& cfg) const {
  if (!cfg.Terminals || !mc::Find(store_.Dir())) return "";
  base::MutexLock l(mu_);
  return base::EncodeBase64(key_->Public(), base::Base64::URLRaw);
}

base::Result<Keys> Host::agree(std::string_view viewer) {
  std::shared_ptr<const base::P256> key;
  {
    base::MutexLock l(mu_);
    if (!viewers_.insert(base::Sha256(viewer)).second) {
      return base::Fail("the browser's key was used before; a session is never opened twice with one key");
    }
    key = key_;
    if (viewers_.size() >= t_.viewers) {
      // Each session's keys are the machine key's and the viewer's: a fresh
      // pair lets the list of viewers start anew. The next description
      // carries the new key.
      if (auto fresh = base::P256::Generate()) {
        key_ = std::make_shared<const base::P256>(std::move(*fresh));
        viewers_.clear();
      }
    }
  }
  return DeriveKeys(*key, viewer);
}

bool Host::takeSlot() {
  base::MutexLock l(mu_);
  if (sessions_ >= t_.sessions) return false;
  ++sessions_;
  return true;
}

void Host::freeSlot() {
  base::MutexLock l(mu_);
  --sessions_;
}

std::vector<std::string> Host::Open() const {
  base::MutexLock l(mu_);
  return open_;
}

size_t Host::Sessions() const {
  base::MutexLock l(mu_);
  return sessions_;
}

void Host::note(const std::string& title, bool opened) {
  std::vector<std::string> now;
  {
    base::MutexLock l(mu_);
    if (opened) {
      open_.push_back(title);
    } else if (auto it = std::find(open_.begin(), open_.end(), title); it != open_.end()) {
      open_.erase(it);
    }
    now = open_;
  }
  if (changed_) changed_(now);
}

void Host::Run(const base::Context& ctx) {
  int failures = 0;
  for (;;) {
    base::Duration wait = t_.retry;
    auto cfg = store_.Load();
    if (cfg && cfg->Paired() && !Key(*cfg).empty()) {
      auto started = base::Clock::now();
      auto r = listen(ctx, *cfg);
      if (base::Clock::now() - started > t_.steady) failures = 0;
      if (ctx.IsDone() || (!r && base::Is(r.error(), NotAllowed()))) {
        failures = 0;
      } else if (!r && base::StatusOf(r.error()) == 404) {
        wait = t_.notOffered;
      } else {
        wait = RetryDelay(failures, t_);
        base::Logf("the terminal relay is out of reach: {}", r ? "the relay closed the connection" : r.error().Text());
        ++failures;
      }
    }
    if (!ctx.Sleep(wait)) return;
  }
}

base::Result<void> Host::listen(const base::Context& ctx, const config::Config& cfg) {
  api::Client client(cfg.Server, cfg.Token);
  auto relay = client.OpenRelay(ctx);
  if (!relay) return base::Fail(relay.error());
  if (auto ok = CheckRelay(relay->URL); !ok) return ok;

  auto [lctx, cancel] = base::WithCancelCause(ctx);
  auto sock = greet(lctx, relay->URL + "/machine", {{"ticket", relay->Ticket}}, t_.greet);
  if (!sock) return base::Fail(sock.error());
  ws::Socket& machine = **sock;

  base::Threads threads;
  auto watched = threads.Start([&, lctx = lctx, cancel = cancel] {
    try {
      auto now = base::Clock::now();
      auto nextWatch = now + t_.watch, nextPing = now + t_.ping;
      for (;;) {
        if (!lctx.Sleep(std::min(nextWatch, nextPing) - base::Clock::now())) return;
        now = base::Clock::now();
        if (now >= nextWatch) {
          nextWatch = now + t_.watch;
          auto c = store_.Load();
          if (c && (!c->Terminals || c->Token != cfg.Token || c->Server != cfg.Server)) return cancel(NotAllowed());
        }
        if (now >= nextPing) {
          nextPing = now + t_.ping;
          if (auto r = machine.Ping(now + t_.ping); !r) return cancel(r.error());
        }
      }
    } catch (const std::exception& e) {
      cancel(base::Error("the relay's watch stopped: " + base::Outside(e.what())));
    }
  });
  if (!watched) {
    machine.Abort();
    return base::Fail(watched.error());
  }

  // Opens beyond the limit are refused one after another on a thread of
  // their own, so that telling the browser never holds up this reader; when
  // too many wait, the rest are dropped.
  struct asked {
    std::string stream, terminal;
  };
  base::Queue<asked> refused(t_.refusals);
  auto refusing = threads.Start([&, lctx = lctx] {
    while (auto a = refused.Pop(lctx)) (void)session(lctx, cfg, relay->URL, a->stream, a->terminal, TooMany().Text());
  });
  if (!refusing) refused.Close();
  bool refusedLast = false;  // logged once for a run of refused opens

  base::Error readErr("the relay closed the connection");
  for (;;) {
    auto msg = machine.Read(lctx);
    if (!msg) {
      readErr = msg.error();
      break;
    }
    json req = json::parse(msg->data, nullptr, false);
    if (!req.is_object() || req.value("type", json()) != "open") continue;
    auto stream = req.find("stream"), terminal = req.find("terminal");
    if (stream == req.end() || !stream->is_string() || terminal == req.end() || !terminal->is_string()) continue;
    asked a{stream->get<std::string>(), terminal->get<std::string>()};
    // The slot is taken before anything is started for the open.
    base::Result<void> started = base::Fail(TooMany());
    if (takeSlot()) {
      started = threads.Start([this, lctx = lctx, cfg, url = relay->URL, a] {
        base::Cleanup free([this] { freeSlot(); });
        base::Result<void> r = base::Ok();
        try {
          r = session(lctx, cfg, url, a.stream, a.terminal);
        } catch (const std::exception& e) {
          r = base::Fail(base::Outside(e.what()));
        }
        if (!r && !lctx.IsDone()) base::Logf("a terminal ended: {}", r.error().Text());
      });
      if (!started) freeSlot();
    }
    if (started) {
      refusedLast = false;
      continue;
    }
    if (!refusedLast) base::Logf("a terminal was refused: {}", started.error().Text());
    refusedLast = true;
    (void)refused.TryPush(std::move(a));
  }
  cancel(readErr);  // the first cause stays: the watch's, or the parent's end
  refused.Close();
  threads.Wait();
  machine.Close(1000);
  return base::Fail(lctx.Cause().value_or(readErr));
}

base::Result<void> Host::session(const base::Context& ctx, const config::Config& cfg, const std::string& relay,
                                 const std::string& stream, const std::string& terminal,
                                 const std::optional<std::string>& refusal) {
  api::Client client(cfg.Server, cfg.Token);
  auto asked = client.ClaimTerminal(ctx, terminal);
  if (!asked) return base::Fail(asked.error());
  const api::Task& task = asked->Task;
  auto viewer = base::DecodeBase64(asked->ViewerKey, base::Base64::URLRaw);
  if (!viewer) return base::Fail("the browser's key is not URL-safe base64");
  auto keys = agree(*viewer);
  if (!keys) {
    // Nothing is sealed under keys that may have served before: the
    // browser only sees its stream end.
    if (auto sock = greet(ctx, relay + "/stream", {{"stream", stream}}, t_.greet)) (*sock)->Close(1000);
    return base::Fail(keys.error());
  }

  auto sock = greet(ctx, relay + "/stream", {{"stream", stream}}, t_.greet);
  if (!sock) return base::Fail(sock.error());
  ws::Socket& conn = **sock;
  base::Cleanup closing([&conn] { conn.Close(1000); });
  auto made = base::WithCancel(ctx);
  base::Context sctx = made.first;
  base::Cleanup ending([cancel = made.second] { cancel(); });
  // Ending the session ends whatever waits on the socket.
  base::Registration abort = sctx.OnDone([&conn] { conn.Abort(); });

  Channel ch(conn, std::move(*keys), t_.write);
  Browser browser(ch);
  if (refusal) {
    ch.Say({.Type = "error", .Message = *refusal});
    return base::Fail(*refusal);
  }

  auto first = ch.Read(sctx, base::Clock::now() + t_.hello);
  if (!first) return base::Fail(first.error());
  std::optional<Control> hello;
  if (first->kind == kControl) hello = DecodeControl(first->payload);
  if (!hello || hello->Type != "hello") return base::Fail("the browser did not say hello");

  base::Logf("a terminal was opened for task {}", task.ID);
  std::string title = Title(task.Prompt);
  note(title, true);
  base::Cleanup unnote([&] { note(title, false); });

  // Following the terminal.
  auto followed = [&]() -> base::Result<void> {
    auto core = mc::Find(store_.Dir());
    if (!core) return base::Fail(core.error());
    auto dialled = core->Dial(sctx, t_.mc);
    if (!dialled) return base::Fail(dialled.error());
    std::shared_ptr<mc::Conn> mconn = *dialled;
    base::Cleanup closeHost([&] { mconn->Close(); });

    // Starting it, when it does not run yet: under the thread's lock, so
    // that no task of the thread works meanwhile.
    std::string name = terminalName(task.ThreadID);
    {
      auto lock = workspace::LockThread(store_.Dir(), task.ThreadID);
      if (!lock) return base::Fail(lock.error());
      base::Cleanup release([&] { (*lock)(); });
      auto live = mconn->Live(sctx, name);
      if (!live) return base::Fail(live.error());
      if (!*live) {
        static const RE2 sessionPattern("^[0-9A-Za-z][0-9A-Za-z_-]{0,79}$");
        if (!RE2::FullMatch(task.SessionID, sessionPattern))
          return base::Fail("this task has no session to go on with");
        auto prog = program::Get(task.Program);
        if (!prog) return base::Fail(prog.error());
        auto bin = (*prog)->Find();
        if (!bin) return base::Fail(bin.error());
        auto dir = prepare_(sctx, cfg, task);
        if (!dir) return base::Fail(dir.error());
        auto argv = (*prog)->Resume(sctx, *bin, *dir, task.SessionID, task.Isolated);
        if (!argv) return base::Fail(argv.error());
        if (auto r = mconn->Run(sctx, name, *dir, *argv); !r) return r;
      }
    }

    auto attached = mconn->Attach(sctx, name, std::max<uint16_t>(hello->Cols, 2), std::max<uint16_t>(hello->Rows, 2));
    if (!attached) {
      if (base::Is(attached.error(), mc::NotFound()) || base::Is(attached.error(), mc::Finished())) {
        ch.Say({.Type = "end"});
        return base::Ok();
      }
      return base::Fail(attached.error());
    }
    const mc::Attached& att = attached->first;
    ch.Say({.Type = "ready"});
    if (attached->second)
      ch.Say({.Type = "status", .State = attached->second->State, .Message = attached->second->Msg});

    auto reader = base::StartThread([&] {
      base::Cleanup closeHost([&] { mconn->Close(); });
      try {
        readBrowser(sctx, ch, browser, att);
      } catch (...) {
        browser.Leave();
        throw;
      }
    });
    if (!reader) return base::Fail(reader.error());
    auto end = att.Follow(browser);
    if (end) ch.Say({.Type = "end", .Message = end->Reason, .ExitCode = end->ExitCode});
    // The reader waits on the socket: closing it ends the read.
    conn.Close(1000);
    reader->join();
    if (end || browser.Left()) return base::Ok();
    return base::Fail(end.error());
  }();
  if (!followed && !sctx.IsDone()) ch.Say({.Type = "error", .Message = followed.error().Text()});
  return followed;
}

}  // namespace ovrin::terminal
