#include "internal/mc/mc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/errtext.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/base/timer.h"
#include "internal/mc/wire.h"

namespace ovrin::mc {

using json = nlohmann::json;

namespace {

constexpr std::string_view kHello = R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true}})"
                                    "\n";
// The hello's answer is one short line; anything longer is not the program.
constexpr size_t kHelloLine = 64 * 1024;
constexpr size_t kReadBuffer = 256 * 1024;
// Terminal output that has queued up is handed to the viewer in one piece of
// at most this many bytes (a relay record's worth).
constexpr size_t kGatherOutput = 256 * 1024;
const base::Error& wentAway() {
  static const base::Error e("morva-core went away");
  return e;
}

base::Error unknownVersion() { return base::Error("this version of morva-core is not one the runner knows"); }

// The error the program reported: its kind decides its identity.
base::Error programError(const json& err) {
  std::string message, kind;
  if (err.is_object()) {
    if (auto m = err.find("message"); m != err.end() && m->is_string()) message = m->get<std::string>();
    if (auto d = err.find("data"); d != err.end() && d->is_object()) {
      if (auto k = d->find("kind"); k != d->end() && k->is_string()) kind = k->get<std::string>();
    }
  }
  std::string text = "morva-core: " + base::Outside(base::errtext::Scrub(message));
  if (kind == "not_found") return base::Error(std::move(text), NotFound());
  if (kind == "finished") return base::Error(std::move(text), Finished());
  return base::Error(std::move(text));
}

// The fields the program describes things with; one of another type than
// expected counts as absent, so that a malformed field is skipped, not taken
// for a fault of the whole message.
std::optional<int64_t> optionalInt(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Anything but an object gives an empty Status; Follow relies on this for status events that carry
// none.
Status decodeStatus(const json& j) {
  if (!j.is_object()) return {};
  return Status{text(j, "state"), text(j, "msg")};
}

// Throws nlohmann's type_error on a value of the wrong type.
Terminal decodeTerminal(const json& j) {
  // Without this check an array or a string would pass as a terminal with empty fields, since find
  // on a non-object just reports nothing found.
  if (!j.is_object()) throw json::type_error::create(302, "a terminal is an object", nullptr);
  Terminal t{text(j, "address"), text(j, "name"), text(j, "state"), optionalInt(j, "exit_code"), std::nullopt};
  if (auto s = j.find("status"); s != j.end() && !s->is_null()) {
    if (!s->is_object()) throw json::type_error::create(302, "a status is an object", nullptr);
    t.Status = decodeStatus(*s);
  }
  return t;
}

}  // namespace

const base::Error& NotFound() {
  // programError attaches this to the program's own message, so Live can recognise the case with
  // base::Is whatever the text says.
  static const base::Error e("not_found");
  return e;
}

const base::Error& Finished() {
  static const base::Error e("finished");
  return e;
}

// ---- the connection

namespace {

// With err unset, a null result means that the answer had neither an error nor a result.
struct Reply {
  json result;
  std::optional<base::Error> err;
};

// Ends a child that is not wanted any more: its input closed, then SIGTERM
// after `close`, then SIGKILL after `grace`.
void endChild(base::proc::Process& p, const Timings& t) {
  p.CloseStdin();
  if (!p.Wait(t.close)) p.Stop(t.grace);
}

}  // namespace

struct Conn::State {
  Timings timings;
  std::unique_ptr<base::proc::Process> cmd;
  FrameReader reader;  // holds what arrived after the hello line
  base::Mutex keptMu;
  std::vector<std::string> kept OVRIN_GUARDED_BY(keptMu);  // payloads the follower is done with, for the reader
  base::Mutex write;                                       // whole frames onto the child's input
  bool inputClosed OVRIN_GUARDED_BY(write) = false;
  base::Mutex mu;
  int64_t next OVRIN_GUARDED_BY(mu) = 0;
  std::map<int64_t, base::Queue<Reply>> waiting OVRIN_GUARDED_BY(mu);
  // Frames for the follower: at most 64, and no more than timings.buffered
  // bytes of their memory unless the one frame alone is larger.
  base::Queue<Frame> frames{64};
  std::atomic<size_t> queued{0};  // the memory of the frames in `frames`
  base::Notice drained;           // raised when the follower took a frame
  base::Signal gone, quit, readerStop;
  std::once_flag once;
  std::optional<base::Error> why;  // why the reader stopped; set before gone closes
  std::jthread thread;

  base::Result<void> send(uint32_t channel, uint8_t kind, std::string_view payload) {
    std::string frame = EncodeFrame(channel, kind, payload);
    base::MutexLock l(write);
    if (inputClosed) return base::Fail(wentAway());
    if (!base::proc::WriteAll(cmd->StdinFd(), frame)) {
      return base::Fail(fmt::format("write to morva-core: {}", std::strerror(errno)));
    }
    return base::Ok();
  }

  void answer(std::string_view payload) {
    json msg = json::parse(payload, nullptr, false);
    if (!msg.is_object()) return;
    auto id = msg.find("id");
    if (id == msg.end() || !id->is_number_integer()) return;
    std::optional<base::Queue<Reply>> slot;
    {
      base::MutexLock l(mu);
      auto it = waiting.find(id->get<int64_t>());
      if (it == waiting.end()) return;
      slot = it->second;
      waiting.erase(it);
    }
    Reply r;
    if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
      r.err = programError(*e);
    } else if (auto res = msg.find("result"); res != msg.end()) {
      r.result = *res;
    }
    slot->TryPush(std::move(r));  // a one-slot queue nobody else fills
  }

  // Hands one frame on; false when the reader should stop. While the
  // follower is behind, this waits, and so the program is read no further
  // (its writes then wait on the full pipe): a slow viewer slows the
  // terminal down instead of filling the runner's memory.
  bool dispatch(Frame f) {
    if (f.channel == 0) {
      if (f.kind == 0) answer(f.payload);
      return true;
    }
    size_t size = f.payload.capacity();
    // The reader is the queue's one producer: once there is room, the push
    // succeeds (a failed TryPush would have consumed the frame).
    for (;;) {
      size_t n = frames.Size();
      if (n < frames.Capacity() && (n == 0 || queued.load() + size <= timings.buffered)) {
        queued += size;
        if (frames.TryPush(std::move(f))) return true;
        return false;  // closed
      }
      if (base::WaitFirst({base::On(quit), base::OnWritable(frames), base::On(drained)}) == 0) return false;
    }
  }

  // The follower's side of `frames`.
  std::optional<Frame> took(std::optional<Frame> f) {
    if (f) {
      queued -= f->payload.capacity();
      drained.Raise();
    }
    return f;
  }
  std::optional<Frame> pop() { return took(frames.Pop()); }
  std::optional<Frame> tryPop() { return took(frames.TryPop()); }

  // A payload the follower is done with goes back to the reader.
  void giveBack(std::string payload) {
    if (payload.capacity() < kDirectFrame || payload.capacity() > kKeptPayload) return;
    base::MutexLock l(keptMu);
    if (kept.size() < 4) kept.push_back(std::move(payload));
  }

  // The reader thread. A fault on the way (memory for a frame cannot be
  // had) stops this connection like any other end of the reader.
  void read() noexcept {
    try {
      readFrames();
    } catch (const std::exception& e) {
      stop(base::Error("the reader stopped: " + base::Outside(e.what())));
    }
  }

  void readFrames() {
    for (;;) {
      {
        base::MutexLock l(keptMu);
        for (auto& p : kept) reader.Keep(std::move(p));
        kept.clear();
      }
      while (auto f = reader.Next()) {
        if (!dispatch(std::move(*f))) return stop(std::nullopt);
      }
      if (reader.Failure()) return stop(*reader.Failure());
      auto room = reader.Room(kReadBuffer);
      ssize_t n = base::proc::ReadFd(cmd->StdoutFd(), room.data(), room.size(), readerStop);
      if (n <= 0) return stop(std::nullopt);
      reader.Commit(size_t(n));
    }
  }

  void stop(std::optional<base::Error> reason) {
    if (gone.IsClosed()) return;
    why = std::move(reason);
    frames.Close();
    gone.Close();
  }

  base::Error goneError() const { return why ? base::Error(wentAway().Text(), *why) : wentAway(); }

  base::Result<json> call(const base::Context& ctx, const char* method, json params) {
    int64_t id = 0;
    base::Queue<Reply> slot(1);
    {
      base::MutexLock l(mu);
      id = ++next;
      waiting.emplace(id, slot);
    }
    auto forget = [&] {
      base::MutexLock l(mu);
      waiting.erase(id);
    };
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto sent = send(0, 0, req.dump(-1, ' ', false, json::error_handler_t::replace)); !sent) {
      forget();
      // A pipe the program has let go of breaks before the reader sees its
      // end: give the reader a moment to tell the two apart.
      base::WaitFirst({base::On(gone), base::On(ctx)}, timings.close);
      return base::Fail(gone.IsClosed() ? goneError() : sent.error());
    }
    int got = base::WaitFirst({base::OnReadable(slot), base::On(ctx), base::On(gone)}, timings.call);
    if (got != 0) {
      forget();
      if (got == 1) return base::Fail(*ctx.Err());
      if (got == 2) return base::Fail(goneError());
      return base::Fail(fmt::format("morva-core did not answer {} in time", method));
    }
    Reply r = std::move(*slot.TryPop());
    if (r.err) return base::Fail(*r.err);
    return std::move(r.result);
  }
};

// Decodes a reply's result with decode; a result of the wrong shape is an error.
template <class F>
auto decoded(const char* method, const json& result, F&& decode) -> base::Result<decltype(decode(result))> {
  // json::exception covers both wrong types and keys that at() misses, so a decoder may throw
  // freely.
  try {
    return decode(result);
  } catch (const json::exception&) {
    return base::Fail(fmt::format("morva-core answered {} with something the runner cannot read", method));
  }
}

Conn::Conn(std::unique_ptr<State> st) : st_(std::move(st)) {}

Conn::~Conn() { Close(); }

base::Result<std::shared_ptr<Conn>> Core::Dial(const base::Context& ctx, Timings t) const {
  base::proc::Spec spec{.path = binary, .args = {"connect"}, .env = Environment()};
  spec.stdinMode = base::proc::In::Pipe;
  spec.stdoutMode = base::proc::Out::Pipe;
  spec.stderrMode = base::proc::Out::Null;
  auto started = base::proc::Process::Start(std::move(spec));
  if (!started) return base::Fail(base::Wrap(started.error(), "morva-core did not start: "));

  auto st = std::make_unique<Conn::State>();
  st->timings = t;
  st->cmd = std::move(*started);
  base::proc::Process& p = *st->cmd;
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Conn>> {
    endChild(p, t);
    return base::Fail(std::move(err));
  };

  // Ending ctx, or the hello's time limit, ends the wait for the answer, and
  // then the child.
  base::Signal stop;
  base::Registration onCtx = ctx.OnDone([stop] { stop.Close(); });
  base::Registration limit = base::Timers::Schedule(base::Clock::now() + t.hello, [stop] { stop.Close(); });
  auto stopped = [&] {
    if (ctx.IsDone()) return *ctx.Err();
    return base::Error("no answer to the hello in time");
  };

  if (!base::proc::WriteAll(p.StdinFd(), kHello)) {
    return fail(base::Wrap(base::Error(fmt::format("write to morva-core: {}", std::strerror(errno))),
                           "morva-core did not start: "));
  }
  std::string line, buf(kReadBuffer, '\0');
  for (;;) {
    ssize_t n = base::proc::ReadFd(p.StdoutFd(), buf.data(), buf.size(), stop);
    if (n < 0)
      return fail(base::Wrap(stop.IsClosed() ? stopped() : base::Error("read from morva-core failed"),
                             "morva-core did not start: "));
    if (n == 0) return fail(base::Wrap(base::Error("EOF"), "morva-core did not start: "));
    std::string_view got(buf.data(), size_t(n));
    size_t nl = got.find('\n');
    line.append(got.substr(0, nl));
    if (nl != std::string_view::npos) {
      st->reader.Feed(got.substr(nl + 1));
      break;
    }
    if (line.size() > kHelloLine) return fail(unknownVersion());
  }
  onCtx.Release();
  limit.Release();
  if (ctx.IsDone()) return fail(base::Wrap(*ctx.Err(), "morva-core did not start: "));

  json hello = json::parse(line, nullptr, false);
  const json* result = nullptr;
  if (hello.is_object() && hello.contains("result") && hello["result"].is_object()) result = &hello["result"];
  auto framed = [&] {
    auto it = result->find("framed");
    return it != result->end() && it->is_boolean() && it->get<bool>();
  };
  auto firstGeneration = [&] {
    auto it = result->find("generation");  // a whole number: 1.0 is not it
    return it != result->end() && it->is_number_integer() && it->get<int64_t>() == 1;
  };
  if (!result || !framed() || !firstGeneration()) return fail(unknownVersion());

  // The reader uses the state where it is (its memory does not move).
  Conn::State* s = st.get();
  auto reader = base::StartThread([s] { s->read(); });
  if (!reader) return fail(base::Wrap(reader.error(), "morva-core did not start: "));
  s->thread = std::move(*reader);
  return std::shared_ptr<Conn>(new Conn(std::move(st)));
}

void Conn::Close() {
  State& s = *st_;
  std::call_once(s.once, [&s] {
    s.quit.Close();
    // A writer blocked on a full pipe holds the write lock until the child
    // is gone, so the ends are armed before the lock is taken (endChild's
    // Process::Stop would wait for the lock first).
    base::proc::Process* p = s.cmd.get();
    base::Signal readerStop = s.readerStop;
    auto now = base::Clock::now();
    base::Registration term = base::Timers::Schedule(now + s.timings.close, [p] { p->SignalGroup(SIGTERM); });
    base::Registration kill = base::Timers::Schedule(now + s.timings.close + s.timings.grace, [p, readerStop] {
      p->SignalGroup(SIGKILL);
      readerStop.Close();
    });
    {
      base::MutexLock l(s.write);
      s.inputClosed = true;
      p->CloseStdin();
    }
    s.gone.Wait();
    p->Wait();
    term.Release();
    kill.Release();
    if (s.thread.joinable()) s.thread.join();
  });
}

base::Result<void> Conn::Run(const base::Context& ctx, const std::string& name, const std::string& cwd,
                             const std::vector<std::string>& argv) {
  auto r = st_->call(ctx, "terminal.run",
                     {{"name", name}, {"cwd", cwd}, {"argv", argv}, {"no_parent", true}, {"no_notify", true}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::optional<Terminal>> Conn::Live(const base::Context& ctx, const std::string& name) {
  auto r = st_->call(ctx, "terminal.get", {{"terminal", name}});
  if (!r) {
    // Unknown to the program and known but not live both give an empty optional; an error is left
    // for a question that could not be answered.
    if (base::Is(r.error(), NotFound())) return std::optional<Terminal>();
    return base::Fail(r.error());
  }
  auto t = decoded("terminal.get", *r, decodeTerminal);
  if (!t) return base::Fail(t.error());
  if (t->State != "live") return std::optional<Terminal>();
  return std::optional<Terminal>(std::move(*t));
}

base::Result<std::pair<Attached, std::optional<Status>>> Conn::Attach(const base::Context& ctx, const std::string& name,
                                                                      uint16_t cols, uint16_t rows) {
  auto sub = st_->call(ctx, "events.subscribe", {{"terminal", name}});
  if (!sub) return base::Fail(sub.error());
  auto subscribed = decoded("events.subscribe", *sub, [](const json& j) {
    std::pair<uint32_t, std::optional<Status>> out{j.at("channel").get<uint32_t>(), std::nullopt};
    if (auto ts = j.find("terminals"); ts != j.end() && !ts->is_null() && !ts->empty()) {
      out.second = decodeTerminal(ts->at(0)).Status;
    }
    return out;
  });
  if (!subscribed) return base::Fail(subscribed.error());

  auto att = st_->call(ctx, "terminal.attach", {{"terminal", name}, {"cols", cols}, {"rows", rows}, {"history", 2000}});
  if (!att) return base::Fail(att.error());
  auto channel = decoded("terminal.attach", *att, [](const json& j) { return j.at("channel").get<uint32_t>(); });
  if (!channel) return base::Fail(channel.error());

  Attached a;
  a.conn_ = shared_from_this();
  a.channel_ = *channel;
  a.events_ = subscribed->first;
  return std::make_pair(std::move(a), std::move(subscribed->second));
}

// ---- an attachment

base::Result<End> Attached::Follow(Viewer& viewer) const {
  Conn::State& s = *conn_->st_;
  auto ack = [&](uint32_t channel, size_t length) {
    char len[4];
    putLE32(len, uint32_t(length));
    (void)s.send(channel, 1, std::string_view(len, 4));  // a lost ack means the connection is going
  };
  std::optional<Frame> next;  // taken from the queue while gathering output
  std::vector<size_t> lengths;
  for (;;) {
    auto f = next ? std::exchange(next, std::nullopt) : s.pop();
    if (!f) return base::Fail(s.goneError());
    if (f->channel == channel_ && f->kind == 0) {
      // Output that has queued up goes to the viewer at once, up to
      // kGatherOutput bytes (an empty frame and a larger one go alone); each
      // frame is still acknowledged with its own length once the viewer has
      // taken it.
      std::string out = std::move(f->payload);
      lengths.assign(1, out.size());
      while (!out.empty() && (next = s.tryPop())) {
        if (next->channel != channel_ || next->kind != 0 || next->payload.empty() ||
            out.size() + next->payload.size() > kGatherOutput)
          break;
        lengths.push_back(next->payload.size());
        out += next->payload;
        next.reset();
      }
      if (auto r = viewer.Output(out); !r) return base::Fail(r.error());
      for (size_t n : lengths) ack(channel_, n);
      s.giveBack(std::move(out));
      continue;
    }
    if (f->channel == channel_ && f->kind == 2) {
      End end;
      json j = json::parse(f->payload, nullptr, false);
      try {
        if (j.is_object()) end = End{text(j, "reason"), optionalInt(j, "exit_code")};
      } catch (const json::exception&) {
        end = {};
      }
      return end;
    } else if (f->channel == events_ && f->kind == 0) {
      for (auto& line : base::Split(f->payload, '\n')) {
        json ev = json::parse(line, nullptr, false);
        if (!ev.is_object()) continue;
        auto params = ev.find("params");
        if (params == ev.end() || !params->is_object()) continue;
        auto type = params->find("type");
        if (type == params->end() || *type != "status") continue;
        auto data = params->find("data");
        json status = data != params->end() && data->is_object() ? data->value("status", json()) : json();
        viewer.Status(decodeStatus(status));
      }
    }
    if (f->kind == 0) ack(f->channel, f->payload.size());
  }
}

base::Result<void> Attached::Resize(uint16_t cols, uint16_t rows) const {
  // Columns then rows, low byte first: 80 by 24 is 50 00 18 00.
  char p[4] = {char(cols & 0xFF), char(cols >> 8), char(rows & 0xFF), char(rows >> 8)};
  return conn_->st_->send(channel_, 3, std::string_view(p, 4));
}

base::Result<void> Attached::Focus(bool focused) const {
  char b = focused ? 1 : 0;
  return conn_->st_->send(channel_, 4, std::string_view(&b, 1));
}

base::Result<void> Attached::Type(std::string_view input) const { return conn_->st_->send(channel_, 0, input); }

// ---- probing and stopping

base::Result<bool> IsLive(const base::Context& ctx, const std::string& home, const std::string& name) {
  auto core = Find(home);
  // No program or no socket means that no terminal can be live, so the answer is false without
  // starting a child. A failed Dial is an error, because then the answer is unknown.
  if (!core) return false;
  if (!base::fs::Exists(core->Socket())) return false;
  auto conn = core->Dial(ctx);
  if (!conn) return base::Fail(conn.error());
  auto live = (*conn)->Live(ctx, name);
  (*conn)->Close();
  if (!live) return base::Fail(live.error());
  return live->has_value();
}

base::Result<void> Stop(const std::string& home) {
  auto core = Find(home);
  if (!core || !base::fs::Exists(core->Socket())) return base::Ok();
  base::proc::Spec spec{.path = core->binary, .args = {"server", "stop"}, .env = core->Environment()};
  spec.stderrMode = base::proc::Out::Tail;
  auto out = base::proc::Run(base::Context::Background(), spec, std::chrono::seconds(30));
  if (!out) return base::Fail(out.error());
  if (!out->exit.Ok()) {
    std::string why = base::Outside(base::TrimSpace(base::errtext::Scrub(out->err)));
    return base::Fail("morva-core: " + (why.empty() ? out->exit.Text() : why));
  }
  return base::Ok();
}

}  // namespace ovrin::mc
