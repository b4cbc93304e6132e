/*
 * Carries websocket messages between a runner's stream socket and a browser's socket, joined by
 * one pipe per stream. A machine first greets with a ticket from OpenLocked; openLocked then
 * records a terminal and its pipe and announces them on that machine socket. ClaimLocked marks the
 * terminal claimed, and only then may the runner's stream socket greet with the stream's id. The
 * browser names the stream in its path and may come earlier, as messages for an absent side are
 * held. The maps live in Relay::State under its mu, and Send and Close only post to the socket's
 * executor.
 */
#include "tools/devservice/relay.h"

#include <deque>
#include <map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "tools/devservice/wire.h"

namespace ovrin::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Records are at most 256 KiB and a bit; the runner reads at most 1 MiB.
constexpr size_t kMessageLimit = 2u << 20;
// Messages held for a side that has not connected yet.
constexpr size_t kHeld = 256;

// Machine sockets greet with a ticket and are told of terminals to open. Stream is the runner's
// end of one terminal and greets with the stream's id. Browser is the other end and sends no
// greeting.
enum class Role { Machine, Stream, Browser };

// A message on its way. What a side sent moves on in the buffer it was read
// into, not copied.
struct Out {
  bool binary = false;
  beast::flat_buffer data;
  Out(bool binary, beast::flat_buffer&& read) : binary(binary), data(std::move(read)) {}
  Out(bool binary, std::string_view text) : binary(binary) {
    // prepare gives writable space and commit makes the copied bytes readable; without the commit
    // the message would be empty.
    data.commit(asio::buffer_copy(data.prepare(text.size()), asio::buffer(text)));
  }
};

class Peer;

// Its sides and what is held for them are guarded by the relay's mu
// (Relay::State), which the analysis cannot name from here.
struct Pipe {
  // Weak, because each peer owns the pipe through pipe_: strong pointers both ways would keep all
  // three alive for good. An expired pointer also means that the side is free to attach.
  std::weak_ptr<Peer> runner, browser;
  std::deque<Out> toRunner, toBrowser;

  // A buffer for the next message read: one whose message went on, its
  // memory kept, or a new one with room for size bytes.
  beast::flat_buffer Spare(size_t size) {
    // A lock of its own, since the read and write handlers of both sides come here without holding
    // the relay's mu.
    base::MutexLock l(spareMu);
    if (spare.empty()) {
      beast::flat_buffer b;
      b.reserve(size);
      return b;
    }
    beast::flat_buffer b = std::move(spare.back());
    spare.pop_back();
    // Empties the buffer but keeps its capacity, which is the point of reusing it.
    b.clear();
    return b;
  }
  void Recycle(beast::flat_buffer b) {
    base::MutexLock l(spareMu);
    // At most four buffers are kept per pipe; a further one is simply freed.
    if (spare.size() < 4) spare.push_back(std::move(b));
  }

 private:
  base::Mutex spareMu;
  std::vector<beast::flat_buffer> spare OVRIN_GUARDED_BY(spareMu);
};

// One opened terminal. stream is its key in pipes, and claimed turns true once, in ClaimLocked.
struct Term {
  int64_t machine = 0;
  std::string viewerKey, stream;
  api::Task task;
  bool claimed = false;
};

}  // namespace

// Shared by the relay and its peers, so a handler that runs late still finds it. It refers to the
// service without owning it, so the service has to outlive the peers.
struct Relay::State {
  Service::Impl& s;
  explicit State(Service::Impl& s) : s(s) {}

  // Taken after the service's mu when both are. It also guards what the
  // pipes hold (their sides and the messages held for a side not there yet).
  base::Mutex mu;
  // Notified when a machine socket has greeted; WaitMachine waits on it.
  base::CondVar changed;
  std::map<std::string, int64_t> tickets OVRIN_GUARDED_BY(mu);                        // one-time tickets -> machine
  std::map<int64_t, std::vector<std::weak_ptr<Peer>>> machines OVRIN_GUARDED_BY(mu);  // machine sockets
  // Counts accepted greetings, not live sockets: it does not fall when a socket closes.
  std::map<int64_t, int> connects OVRIN_GUARDED_BY(mu);
  std::map<std::string, Term> terms OVRIN_GUARDED_BY(mu);                   // by terminal id
  std::map<std::string, std::shared_ptr<Pipe>> pipes OVRIN_GUARDED_BY(mu);  // by stream
  // Sockets of all three roles from Accept on, greeted or not, so that Stop can reach them.
  std::vector<std::weak_ptr<Peer>> peers OVRIN_GUARDED_BY(mu);

  // Whether the machine keeps a machine socket now.
  bool listening(int64_t machine) OVRIN_REQUIRES(mu) {
    // Closed sockets may still be in the list and are passed over. Indexing makes an empty list
    // for a machine not seen before.
    for (auto& w : machines[machine])
      if (!w.expired()) return true;
    return false;
  }

  // Mutate takes the service's mu, which comes before the relay's, so this must not be called with
  // the relay's mu held. greeting calls it after greeted has returned and let go of mu.
  void violate(const std::string& text) {
    s.Mutate([&]() OVRIN_REQUIRES(s.mu) { s.violations.push_back("relay: " + text); });
  }
};

namespace {

// One websocket. Its pending handlers hold shared pointers to it; when the last is gone the peer
// is destroyed, and the weak pointers in State and Pipe expire.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(tcp::socket sock, std::shared_ptr<Relay::State> st, Role role, std::string stream)
      : ws_(std::move(sock)), st_(std::move(st)), role_(role), stream_(std::move(stream)) {}

  // Needs the peer to be owned by a shared_ptr already, because shared_from_this is used at once.
  void Start(beast::http::request<beast::http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMessageLimit);
    // Each message goes on as the one frame it came in (Beast would cut it
    // into frames of its 4 KiB write buffer).
    ws_.auto_fragment(false);
    // The handler holds the request, so it lives until the handshake is over.
    auto req_ = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(req));
    ws_.async_accept(*req_, [self = shared_from_this(), req_](beast::error_code ec) {
      if (ec) return;
      // A browser's stream came with its path, so it joins the pipe straight away. An unknown
      // stream, or one that already has a browser, is closed.
      if (self->role_ == Role::Browser) {
        if (!self->attach()) return self->Close(websocket::close_code::policy_error);
        return self->read();
      }
      self->greeting();
    });
  }

  // Queues a message; any thread.
  void Send(Out m) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(m)]() mutable {
      if (self->closed_) return;
      self->out_.push_back(std::move(m));
      // Beast allows one write at a time on a stream. If one is running, its handler takes up this
      // message later.
      if (!self->writing_) self->write();
    });
  }

  // Closes with code once what is queued is written; any thread.
  void Close(websocket::close_code code) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code] {
      if (self->closed_) return;
      // With a write running, only the code is noted: write's handler calls finish once the queue
      // is empty, so messages already queued still go out.
      self->closing_ = code;
      if (!self->writing_) self->finish();
    });
  }

 private:
  void greeting() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      std::string text = beast::buffers_to_string(self->buf_.data());
      // Reads append to the buffer, so without this the greeting would be the start of the first
      // forwarded message.
      self->buf_.consume(self->buf_.size());
      if (auto bad = self->greeted(text)) {
        self->st_->violate(*bad);
        return self->Close(websocket::close_code::policy_error);
      }
      // The answer goes out before anything the relay sends later.
      self->Send({false, R"({"type":"ready"})"});
      if (self->role_ == Role::Machine) self->listening();
      // A greeting that was accepted can still fail here, when the pipe has gone since or another
      // runner socket has the stream.
      if (self->role_ == Role::Stream && !self->attach()) return self->Close(websocket::close_code::policy_error);
      self->read();
    });
  }

  // Takes the greeting; what was wrong with it, if anything.
  std::optional<std::string> greeted(const std::string& text) {
    // Text that is not JSON becomes a non-object and is refused like any other wrong greeting.
    json j = json::parse(text, nullptr, false);
    base::MutexLock l(st_->mu);
    if (role_ == Role::Machine) {
      auto t = j.is_object() ? j.find("ticket") : j.end();
      if (!j.is_object() || t == j.end() || !t->is_string() || !st_->tickets.count(t->get<std::string>())) {
        return "the machine socket was greeted without a valid ticket";
      }
      machine_ = st_->tickets[t->get<std::string>()];
      // Makes the ticket good for one greeting: a second socket with it is refused.
      st_->tickets.erase(t->get<std::string>());
      return std::nullopt;
    }
    auto s = j.is_object() ? j.find("stream") : j.end();
    bool known = j.is_object() && s != j.end() && s->is_string() && st_->pipes.count(s->get<std::string>());
    if (known) {
      // A pipe exists from the opening on, so finding the stream is not enough: its terminal must
      // have been claimed too.
      for (auto& [_, term] : st_->terms)
        if (term.stream == s->get<std::string>()) known = term.claimed;
    }
    if (!known) return "a stream socket was greeted with a stream that was not claimed";
    stream_ = s->get<std::string>();
    return std::nullopt;
  }

  // Open requests for the machine come here from now on.
  void listening() {
    // From here on openLocked can find this socket, and a waiting WaitMachine wakes up.
    base::MutexLock l(st_->mu);
    st_->machines[machine_].push_back(weak_from_this());
    st_->connects[machine_]++;
    st_->changed.NotifyAll();
  }

  // Joins the stream's pipe and takes what the other side sent meanwhile.
  bool attach() {
    base::MutexLock l(st_->mu);
    auto p = st_->pipes.find(stream_);
    if (p == st_->pipes.end()) return false;
    pipe_ = p->second;
    auto& self = role_ == Role::Browser ? pipe_->browser : pipe_->runner;
    // An expired pointer is a side that never came or has been destroyed; a live one keeps its
    // place and the newcomer is refused.
    if (!self.expired()) return false;  // one socket per side
    self = weak_from_this();
    auto& held = role_ == Role::Browser ? pipe_->toBrowser : pipe_->toRunner;
    // Order is kept because the side is set and the held messages are posted under one hold of mu:
    // whatever forward passes on next is posted after them.
    for (auto& m : held) Send(std::move(m));
    held.clear();
    return true;
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->gone(ec);
      // Taken before the buffer is moved away in the next line.
      size_t size = self->buf_.size();
      Out m{self->ws_.got_binary(), std::move(self->buf_)};
      // The next message is likely as large: room for it at once, in memory
      // that is already the process's when a message has gone on.
      if (self->pipe_) {
        // Both sides draw on the pipe's spare buffers; a machine socket has no pipe and gets a new
        // buffer each time.
        self->buf_ = self->pipe_->Spare(size);
      } else {
        self->buf_ = beast::flat_buffer();
        self->buf_.reserve(size);
      }
      // What a machine socket sends after its greeting is dropped. It is still read, which is how
      // its closing is noticed.
      if (self->role_ != Role::Machine) self->forward(std::move(m));
      self->read();
    });
  }

  void forward(Out m) {
    // Looking up the other side and holding the message must be one step: if that side attached in
    // between, the message would sit in a queue nobody empties again.
    base::MutexLock l(st_->mu);
    auto other = (role_ == Role::Browser ? pipe_->runner : pipe_->browser).lock();
    if (other) return other->Send(std::move(m));
    auto& held = role_ == Role::Browser ? pipe_->toRunner : pipe_->toBrowser;
    // With 256 messages held, the next one closes its sender instead of growing the queue.
    if (held.size() >= kHeld) return Close(websocket::close_code::try_again_later);
    held.push_back(std::move(m));
  }

  // This side ended: so does the other, with the same code.
  void gone(beast::error_code ec) {
    // Sends and closes already posted to this peer now do nothing.
    closed_ = true;
    if (!pipe_) return;
    // A proper close passes its own code on, so 1000 from the browser reaches the runner as 1000.
    // A broken connection becomes going_away.
    auto code =
        ec == websocket::error::closed ? websocket::close_code(ws_.reason().code) : websocket::close_code::going_away;
    std::shared_ptr<Peer> other;
    {
      base::MutexLock l(st_->mu);
      other = (role_ == Role::Browser ? pipe_->runner : pipe_->browser).lock();
      // Nobody can join the stream after this. Peers that hold the pipe keep it until they are
      // destroyed.
      st_->pipes.erase(stream_);
    }
    // A close frame without a code is passed on as a normal close. The other side then runs its
    // own gone, which finds this one closed or destroyed, so it ends there.
    if (other) other->Close(code == websocket::close_code::none ? websocket::close_code::normal : code);
  }

  // out_ must not be empty. The front message stays in the queue until it is written, since the
  // write uses its memory; adding to the back of a deque does not move it.
  void write() {
    writing_ = true;
    // Set for each message, so text arrives as text and binary as binary.
    ws_.binary(out_.front().binary);
    ws_.async_write(out_.front().data.data(), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        self->out_.clear();
        return;
      }
      // The buffer goes back to the pipe, where the next read of either side can use it.
      if (self->pipe_) self->pipe_->Recycle(std::move(self->out_.front().data));
      self->out_.pop_front();
      if (!self->out_.empty()) return self->write();
      if (self->closing_) self->finish();
    });
  }

  // closing_ must be set and no write running. The empty handler is there to keep the peer alive
  // until the close is done.
  void finish() {
    closed_ = true;
    ws_.async_close(*closing_, [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Relay::State> st_;
  Role role_;
  std::string stream_;
  // Set from the ticket; stays 0 for streams and browsers.
  int64_t machine_ = 0;
  std::shared_ptr<Pipe> pipe_;
  beast::flat_buffer buf_;
  std::deque<Out> out_;
  bool writing_ = false, closed_ = false;
  std::optional<websocket::close_code> closing_;
};

}  // namespace

Relay::Relay(Service::Impl& s) : s_(s), st_(std::make_shared<State>(s)) {}
Relay::~Relay() = default;

Answer Relay::OpenLocked(Service::Impl& s, int64_t machine) {
  std::string ticket = base::Hex(base::RandomBytes(16));
  std::string url = s.url;
  if (base::StartsWith(url, "http://")) url = "ws://" + url.substr(7);
  {
    base::MutexLock l(st_->mu);
    st_->tickets[ticket] = machine;
  }
  return Data({{"url", url + "/relay"}, {"ticket", ticket}});
}

// Expects a path under the terminals prefix: /api/v1/runner/terminals/ab12/claim gives ab12.
Answer Relay::ClaimLocked(Service::Impl& s, const Incoming& in, int64_t machine) {
  std::string id = in.path.substr(std::string_view("/api/v1/runner/terminals/").size());
  id = id.substr(0, id.rfind("/claim"));
  base::MutexLock l(st_->mu);
  auto t = st_->terms.find(id);
  // Another machine's terminal gets the same answer as one that does not exist.
  if (t == st_->terms.end() || t->second.machine != machine) return Message(404, "no such terminal");
  if (t->second.claimed) {
    // violateLocked, not State::violate, because the service's mu is already held here.
    s.violateLocked(in, "this terminal was claimed already");
    return Message(409, "this terminal was claimed already");
  }
  t->second.claimed = true;
  return Data({{"viewer_key", t->second.viewerKey}, {"task", wire::EncodeTask(t->second.task)}});
}

namespace {

base::Result<OpenedTerminal> openLocked(Service::Impl& s, Relay::State& st, const MachineEntry& m, int64_t task,
                                        const std::string& viewerKey) OVRIN_REQUIRES(s.mu) {
  auto t = s.tasks.find(task);
  if (t == s.tasks.end() || t->second.machine != m.id) return base::Fail("no such task on this machine");
  api::Task rec = t->second.rec.task;
  // The session is the outcome's if it has one, else the task's own, else the last one reported.
  // With no own session, reports a and b and an outcome of c, it is c; without the outcome it is
  // b.
  if (rec.SessionID.empty() && !t->second.rec.sessions.empty()) rec.SessionID = t->second.rec.sessions.back();
  if (t->second.rec.outcome && !t->second.rec.outcome->SessionID.empty())
    rec.SessionID = t->second.rec.outcome->SessionID;
  OpenedTerminal o{base::Hex(base::RandomBytes(12)), base::Hex(base::RandomBytes(24)), "",
                   m.description ? m.description->TerminalKey : ""};
  std::string url = s.url;
  if (base::StartsWith(url, "http://")) url = "ws://" + url.substr(7);
  o.browser = url + "/relay/browser/" + o.stream;
  base::MutexLock l(st.mu);
  std::shared_ptr<Peer> machine;
  // New sockets are added at the end, so the last live one found is the newest.
  for (auto& w : st.machines[m.id])
    if (auto p = w.lock()) machine = p;
  // Checked before anything is recorded, so a failed opening leaves no terminal or pipe behind.
  if (!machine) return base::Fail("this machine is not listening for terminals");
  st.terms[o.id] = Term{m.id, viewerKey, o.stream, std::move(rec), false};
  // Must be in place before the machine hears of the stream, or a quick runner would find no pipe.
  st.pipes[o.stream] = std::make_shared<Pipe>();
  machine->Send({false, json({{"type", "open"}, {"stream", o.stream}, {"terminal", o.id}}).dump()});
  return o;
}

}  // namespace

base::Result<OpenedTerminal> Relay::Open(const std::string& machineToken, int64_t task, const std::string& viewerKey) {
  base::MutexLock l(s_.mu);
  MachineEntry* m = s_.machineByTokenLocked(machineToken);
  if (!m) return base::Fail("no such machine");
  return openLocked(s_, *st_, *m, task, viewerKey);
}

Answer Relay::PageLocked(Service::Impl& s, const Incoming& in) {
  if (in.path == "/terminal/open" && in.method == "POST") {
    json body = json::parse(in.body, nullptr, false);
    // The types are checked first so that a wrong body gets a 422; the get calls below would throw
    // on it.
    if (!body.is_object() || !body.contains("task") || !body["task"].is_number_integer() ||
        !body.contains("viewer_key") || !body["viewer_key"].is_string()) {
      return Message(422, "a terminal needs a task and a viewer key");
    }
    auto t = s.tasks.find(body["task"].get<int64_t>());
    if (t == s.tasks.end()) return Message(404, "no such task");
    auto m = s.machines.find(t->second.machine);
    if (m == s.machines.end()) return Message(404, "no such machine");
    // The task and its machine were found above, so what fails here is a machine with no live
    // socket, answered with 409.
    auto o = openLocked(s, *st_, m->second, t->first, body["viewer_key"].get<std::string>());
    if (!o) return Message(409, o.error().Text());
    return Data({{"terminal", o->id}, {"browser", o->browser}, {"machine_key", o->machineKey}});
  }
  return Message(404, "no such page");
}

void Relay::Accept(tcp::socket sock, beast::http::request<beast::http::string_body> req) {
  std::string_view target = req.target();
  Role role;
  std::string stream;
  if (target == "/relay/machine") {
    role = Role::Machine;
  } else if (target == "/relay/stream") {
    role = Role::Stream;
  } else if (base::StartsWith(target, "/relay/browser/")) {
    role = Role::Browser;
    // Copied, because target is only a view into req, which is moved away below.
    stream = std::string(target.substr(std::string_view("/relay/browser/").size()));
  } else {
    return;  // the socket closes
  }
  auto peer = std::make_shared<Peer>(std::move(sock), st_, role, std::move(stream));
  {
    base::MutexLock l(st_->mu);
    // Closed sockets are swept out at each new connection, which keeps the list from growing
    // without end.
    std::erase_if(st_->peers, [](auto& w) { return w.expired(); });
    st_->peers.push_back(peer);
  }
  peer->Start(std::move(req));
}

bool Relay::ListeningLocked(int64_t machine) {
  base::MutexLock l(st_->mu);
  return st_->listening(machine);
}

bool Relay::WaitMachine(const std::string& machineToken, base::Duration timeout) {
  int64_t id = 0;
  {
    // Held only for the lookup: waiting with the service's mu held would block whatever else needs
    // it. An unknown token returns false without waiting.
    base::MutexLock l(s_.mu);
    MachineEntry* m = s_.machineByTokenLocked(machineToken);
    if (!m) return false;
    id = m->id;
  }
  const auto deadline = base::DeadlineAfter(timeout);
  base::MutexLock l(st_->mu);
  // A wake-up may be for another machine, or the socket may be gone again, so the condition is
  // checked each time; at the deadline it is checked once more.
  while (!st_->listening(id)) {
    if (!st_->changed.WaitUntil(st_->mu, deadline)) return st_->listening(id);
  }
  return true;
}

// A machine that connected, dropped and connected again gives 2; an unknown token gives 0.
int Relay::MachineConnects(const std::string& machineToken) {
  int64_t id = 0;
  {
    base::MutexLock l(s_.mu);
    MachineEntry* m = s_.machineByTokenLocked(machineToken);
    if (!m) return 0;
    id = m->id;
  }
  base::MutexLock l(st_->mu);
  return st_->connects[id];
}

void Relay::DropMachines() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    base::MutexLock l(st_->mu);
    for (auto& [_, list] : st_->machines)
      for (auto& w : list)
        if (auto p = w.lock()) all.push_back(p);
    // The machines stop counting as listening at once, before their sockets have closed. Terminals
    // already open keep their own sockets, and the connect counts stay.
    st_->machines.clear();
  }
  for (auto& p : all) p->Close(websocket::close_code::going_away);
}

// Closes the sockets of every role. The strong pointers are collected under mu and used after it
// is released; Close only posts, so this returns before the sockets have closed.
void Relay::Stop() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    base::MutexLock l(st_->mu);
    for (auto& w : st_->peers)
      if (auto p = w.lock()) all.push_back(p);
    st_->peers.clear();
  }
  for (auto& p : all) p->Close(websocket::close_code::going_away);
}

}  // namespace ovrin::devservice
