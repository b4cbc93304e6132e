#include "tools/termhost/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/termhost/pty.h"
#include "tools/termhost/sys.h"

namespace ovrin::termhost {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Largest payload accepted from a peer, 16 MiB. It is checked as soon as a header is complete, so
// an absurd length ends the connection instead of being waited for.
constexpr uint32_t kMaxFrame = 16u << 20;
// Output kept per terminal and replayed to a new attachment.
constexpr size_t kHistory = 64 * 1024;
// Unacknowledged output per attachment before the terminal is read no more.
constexpr size_t kWindow = 1u << 20;
// Output read from a terminal into one frame, at most: a relay record's worth.
constexpr size_t kChunk = 256 * 1024;

// Low byte first, whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
uint32_t getLE32(const char* p) {
  uint32_t v = 0;
  // The cast to uint8_t comes first because char may be signed: 0x80 would otherwise widen to
  // 0xFFFFFF80 and spoil the higher bytes.
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(p[i])) << (8 * i);
  return v;
}

// What waits to be written to a connection: taken from the front without
// moving the rest each time.
class Outbox {
 public:
  bool empty() const { return off_ == buf_.size(); }
  size_t size() const { return buf_.size() - off_; }
  // The pointer holds only until the next append, consume or clear.
  const char* data() const { return buf_.data() + off_; }
  void append(std::string_view bytes) { buf_.append(bytes); }
  void append(size_t n, char c) { buf_.append(n, c); }
  // The header is 9 bytes: channel (4), kind (1), payload length (4). handleInput takes the same
  // layout apart on the way in.
  void frame(uint32_t channel, uint8_t kind, std::string_view payload) {
    putLE32(buf_, channel);
    buf_.push_back(char(kind));
    putLE32(buf_, uint32_t(payload.size()));
    buf_.append(payload);
  }
  // Written bytes are only skipped at first and are removed once they come to at least 1 MiB and
  // half the buffer. With 3 MiB queued, nothing moves at 1 MiB written; at 1.5 MiB the remaining
  // 1.5 MiB moves down. The cost of moving thus stays in proportion to what was written.
  void consume(size_t n) {
    off_ += n;
    if (off_ == buf_.size()) {
      clear();
    } else if (off_ >= (1u << 20) && off_ >= buf_.size() / 2) {
      buf_.erase(0, off_);
      off_ = 0;
    }
  }
  void clear() {
    buf_.clear();
    off_ = 0;
  }

 private:
  std::string buf_;
  size_t off_ = 0;
};

// A terminal ends in two steps: readTerm closes fd when the output ends, and reap clears live once
// the program has exited. In between it is live with fd at -1. A finished one stays in the
// server's map, so that its exit code can still be asked for, until a new run takes its name.
struct Term {
  std::string name;
  pid_t pid = -1;
  int fd = -1;
  bool pty = true;  // on a pseudo-terminal, not a socket pair
  bool live = true;
  std::optional<int> exitCode;
  json status;  // {"state","msg"} or null
  std::string history;

  json describe() const {
    return {{"address", "termhost:" + name},
            {"name", name},
            {"state", live ? "live" : "finished"},
            {"exit_code", exitCode ? json(*exitCode) : json(nullptr)},
            {"status", status}};
  }
};

struct Client {
  int fd = -1;  // the connection's socket
  // What the peer's bytes are read from and written to: the socket, or the
  // pipes that "connect" handed over on it (it then only waits for the end).
  int inFd = -1, outFd = -1;
  bool hello = false;
  bool handoverSeen = false;  // the first bytes were read (pipes may have come with them)
  bool closing = false;       // close once the output is written
  std::string in;
  Outbox out;
  uint32_t nextChannel = 1;
  std::map<uint32_t, std::string> data;              // data channel -> terminal
  std::map<uint32_t, std::string> events;            // event channel -> terminal
  std::map<uint32_t, std::deque<uint32_t>> unacked;  // channel -> payload lengths sent, oldest first
  std::map<uint32_t, size_t> pending;                // channel -> unacknowledged bytes
  // A hostile host's output (debug.flood): frames made as fast as the peer
  // takes them, whatever it has acknowledged.
  struct Flood {
    uint32_t channel = 0;
    uint64_t total = 0, made = 0;
    uint32_t frame = 0;
  };
  std::optional<Flood> flood;

  // Only kind 0 on a channel other than 0 is entered as awaiting acknowledgement. Replies and the
  // end frame (kind 2) are not, so a peer must not acknowledge those. Event channels are counted
  // too, though readable() looks only at data channels.
  void send(uint32_t channel, uint8_t kind, std::string_view payload) {
    out.frame(channel, kind, payload);
    if (channel != 0 && kind == 0) {
      unacked[channel].push_back(uint32_t(payload.size()));
      pending[channel] += payload.size();
    }
  }
};

class Server {
 public:
  explicit Server(const ServerOptions& o) : o_(o) {}

  int run() {
    std::string lockPath = o_.socket + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock has to be held before the unlink below: it shows that a socket file still lying
    // there belongs to no running server. Without it a second start would remove the path of a
    // server in use.
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return 0;  // another server has it
    ::unlink(o_.socket.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listen_ < 0) return 2;
    ::fcntl(listen_, F_SETFD, FD_CLOEXEC);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Using >= leaves room for the terminating null that strcpy writes.
    if (o_.socket.size() >= sizeof addr.sun_path) return 2;
    std::strcpy(addr.sun_path, o_.socket.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0) return 2;
    ::fcntl(listen_, F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
    // Counting from here gives a fresh server the full idle time to receive its first connection.
    idleSince_ = Clock::now();

    while (!stop_) {
      loop();
      // Finished terminals do not keep the server up, only live ones and connections do.
      bool idle = clients_.empty() && !anyLive();
      if (!idle) idleSince_ = Clock::now();
      if (idle && Clock::now() - idleSince_ > std::chrono::milliseconds(o_.idleMs)) break;
    }
    shutdown();
    return 0;
  }

 private:
  bool anyLive() const {
    for (auto& [_, t] : terms_)
      if (t->live) return true;
    return false;
  }

  void note(const std::string& line) {
    // The file is opened and closed for each line, so a reader finds every line as soon as it is
    // noted.
    if (o_.log.empty()) return;
    if (FILE* f = std::fopen(o_.log.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }

  // Whether the terminal's output may be read: no attachment is too far behind.
  bool readable(const Term& t) const {
    // One slow attachment holds the terminal back for all of them, since they share a single read
    // of its output.
    for (auto& c : clients_) {
      // Counts everything queued on the connection, replies and events included, and not only this
      // terminal's output: over 4 MiB unsent stops the terminals attached there.
      if (c->out.size() > 4 * kWindow) {
        for (auto& [ch, name] : c->data)
          if (name == t.name) return false;
      }
      for (auto& [ch, name] : c->data) {
        // Exactly 1 MiB outstanding still lets the terminal be read, so one more chunk can take a
        // channel to 1.25 MiB.
        auto p = c->pending.find(ch);
        if (name == t.name && p != c->pending.end() && p->second > kWindow) return false;
      }
    }
    return true;
  }

  // The flood's bytes: byte i of the stream is byte i % 8 of the 64-bit
  // little-endian number i / 8, so that a reader can tell every byte's place.
  static void floodBytes(std::string& out, uint64_t from, size_t n) {
    uint64_t i = from, end = from + n;
    for (; i < end && i % 8 != 0; ++i) out.push_back(char((i / 8) >> (8 * (i % 8))));
    size_t at = out.size(), words = (end - i) / 8;
    out.resize(at + words * 8);
    for (size_t w = 0; w < words; ++w, i += 8) {
      uint64_t v = i / 8;
      for (int k = 0; k < 8; ++k) out[at + 8 * w + size_t(k)] = char(v >> (8 * k));
    }
    for (; i < end; ++i) out.push_back(char((i / 8) >> (8 * (i % 8))));
  }

  // Keeps a flooding client's output topped up to a chunk's worth.
  void topUp(Client& c) {
    while (c.flood && c.flood->made < c.flood->total && c.out.size() < kChunk) {
      auto& f = *c.flood;
      uint32_t n = uint32_t(std::min<uint64_t>(f.frame, f.total - f.made));
      std::string payload;
      payload.reserve(n);
      floodBytes(payload, f.made, n);
      c.out.frame(f.channel, 0, payload);
      c.unacked[f.channel].push_back(n);
      f.made += n;
    }
  }

  void loop() {
    for (auto& c : clients_) topUp(*c);
    std::vector<pollfd> fds;
    fds.push_back({listen_, POLLIN, 0});
    // Per client: its input, its output, and the socket it came on (the same
    // descriptor until pipes are handed over).
    for (auto& c : clients_) {
      fds.push_back({c->inFd, POLLIN, 0});
      fds.push_back({c->out.empty() ? -1 : c->outFd, POLLOUT, 0});
      fds.push_back({c->inFd == c->fd ? -1 : c->fd, POLLIN, 0});
    }
    std::vector<Term*> polled;
    for (auto& [_, t] : terms_) {
      if (t->fd >= 0 && readable(*t)) {
        fds.push_back({t->fd, POLLIN, 0});
        polled.push_back(t.get());
      }
    }
    int n = ::poll(fds.data(), fds.size(), 50);
    if (n < 0 && errno != EINTR) {
      stop_ = true;
      return;
    }
    size_t clientCount = clients_.size();  // those polled; new ones are polled next time
    if (fds[0].revents & POLLIN) accept();
    for (size_t i = 0; i < clientCount; ++i) {
      Client& c = *clients_[i];
      if (fds[1 + 3 * i + 2].revents) drop(c);  // "connect" ended: so does what it handed over
      if (fds[1 + 3 * i].revents & (POLLIN | POLLHUP | POLLERR)) readClient(c);
      if (!c.out.empty() && !c.closing) flush(c);
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[1 + 3 * clientCount + i].revents) readTerm(*polled[i]);
    }
    reap();
    for (auto& c : clients_) {
      if (!c->out.empty()) flush(*c);
    }
    std::erase_if(clients_, [this](const std::unique_ptr<Client>& c) {
      if (c->fd >= 0 && !(c->closing && c->out.empty())) return false;
      drop(*c);
      return true;
    });
  }

  void accept() {
    // Takes all waiting connections; the listener is non-blocking, so the loop ends when none is
    // left.
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      auto c = std::make_unique<Client>();
      c->fd = c->inFd = c->outFd = fd;
      clients_.push_back(std::move(c));
    }
  }

  // Closes each descriptor once, even where all three are the same socket. Calling it again does
  // nothing, because they are then -1. The caller's reference stays valid, but its descriptors
  // must not be used any more.
  void drop(Client& c) {
    if (c.inFd != c.fd && c.inFd >= 0) ::close(c.inFd);
    if (c.outFd != c.fd && c.outFd >= 0) ::close(c.outFd);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = c.inFd = c.outFd = -1;
  }

  // Writes what is waiting, as far as the peer takes it (SIGPIPE is ignored).
  void flush(Client& c) {
    while (!c.out.empty() && c.outFd >= 0) {
      ssize_t w = ::write(c.outFd, c.out.data(), c.out.size());
      if (w < 0) {
        // The rest stays queued and is tried again in a later round.
        if (errno == EAGAIN || errno == EINTR) return;
        return drop(c);
      }
      c.out.consume(size_t(w));
    }
  }

  void readClient(Client& c) {
    // The first read must go through recvmsg, since descriptors sent with those bytes would be
    // lost to a plain read.
    if (c.inFd == c.fd && !c.hello && !c.handoverSeen && !takeHandover(c)) return;
    for (;;) {
      if (c.inFd < 0) return;
      ssize_t r = ::read(c.inFd, readBuf_.data(), readBuf_.size());
      if (r == 0) return drop(c);
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return drop(c);
      }
      c.in.append(readBuf_.data(), size_t(r));
    }
    handleInput(c);
  }

  // "connect" hands over the runner's pipes (its standard input and output)
  // with the first byte it sends, so that the runner's bytes do not pass
  // through it; other peers speak on the socket itself. Reads the first
  // bytes; false when the connection ended.
  bool takeHandover(Client& c) {
    c.handoverSeen = true;
    iovec iov{readBuf_.data(), readBuf_.size()};
    // Room for exactly two descriptors. The alignment is needed because the buffer is accessed as
    // a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(c.fd, &msg, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      // Nothing has arrived yet, so the next attempt must again look for descriptors.
      c.handoverSeen = false;
      return true;
    }
    if (r <= 0) return drop(c), false;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    // No descriptors came along, so these bytes are already the peer's hello and are kept as
    // input. In the handover case below they are dropped: they served only to carry the
    // descriptors.
    if (!cm || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
      c.in.append(readBuf_.data(), size_t(r));
      return true;
    }
    if (cm->cmsg_len != CMSG_LEN(2 * sizeof(int)) || (msg.msg_flags & MSG_CTRUNC)) return drop(c), false;
    int fds[2];
    // Copied out because the data part of a control message need not be aligned for int.
    std::memcpy(fds, CMSG_DATA(cm), sizeof fds);
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    GrowPipe(fds[1]);
    // The order in the message decides the roles: the first descriptor is read from, the second
    // written to.
    c.inFd = fds[0];
    c.outFd = fds[1];
    return true;
  }

  void handleInput(Client& c) {
    if (!c.hello) {
      size_t nl = c.in.find('\n');
      if (nl == std::string::npos) return;
      // Parsing without exceptions yields a discarded value for a broken line. That is not an
      // object, so the line is answered like a hello.
      json msg = json::parse(c.in.substr(0, nl), nullptr, false);
      c.in.erase(0, nl + 1);
      if (msg.is_object() && msg.value("method", "") == "server.stop") {
        // Stopping is possible only as the first line, since call() knows no such method. The
        // answer waits until shutdown has ended the terminals.
        stop_ = true;
        stopper_ = c.fd;
        return;
      }
      json result = {{"framed", o_.framed}, {"generation", o_.generation}};
      // A bare line with a newline and no frame header; everything sent after it is framed. The id
      // is 0 whatever the peer sent.
      c.out.append(json({{"jsonrpc", "2.0"}, {"id", 0}, {"result", result}}).dump() + "\n");
      c.hello = true;
    }
    while (c.in.size() >= 9 && c.inFd >= 0) {
      uint32_t channel = getLE32(c.in.data()), len = getLE32(c.in.data() + 5);
      uint8_t kind = uint8_t(c.in[4]);
      if (len > kMaxFrame) {
        note("frame of " + std::to_string(len) + " bytes from the runner");
        return drop(c);
      }
      // Waits for the whole frame: with a payload of 5 bytes nothing is handled until 14 are
      // there.
      if (c.in.size() < 9 + size_t(len)) return;
      std::string payload = c.in.substr(9, len);
      c.in.erase(0, 9 + size_t(len));
      handleFrame(c, channel, kind, payload);
    }
  }

  void handleFrame(Client& c, uint32_t channel, uint8_t kind, const std::string& payload) {
    if (channel == 0) {
      if (kind == 0) return handleCall(c, payload);
      return note("kind " + std::to_string(kind) + " on channel 0");
    }
    if (kind == 1) {
      if (payload.size() != 4) return note("an acknowledgement of " + std::to_string(payload.size()) + " bytes");
      uint32_t len = getLE32(payload.data());
      auto& q = c.unacked[channel];
      if (q.empty())
        return note("acknowledgement of " + std::to_string(len) + " on channel " + std::to_string(channel) +
                    " with nothing sent");
      if (q.front() != len) {
        note("acknowledgement of " + std::to_string(len) + " on channel " + std::to_string(channel) + ", expected " +
             std::to_string(q.front()));
      } else {
        note("ack " + std::to_string(channel) + " " + std::to_string(len));
      }
      c.pending[channel] -= q.front();
      q.pop_front();
      return;
    }
    auto d = c.data.find(channel);
    if (d == c.data.end())
      return note("kind " + std::to_string(kind) + " on unknown channel " + std::to_string(channel));
    auto t = terms_.find(d->second);
    if (t == terms_.end() || t->second->fd < 0) return;
    Term& term = *t->second;
    switch (kind) {
      case 0: writeAllTerm(term, payload); break;
      case 3:
        if (payload.size() != 4) return note("a resize of " + std::to_string(payload.size()) + " bytes");
        if (term.pty) {
          ResizePty(term.fd, uint16_t(uint8_t(payload[0]) | uint8_t(payload[1]) << 8),
                    uint16_t(uint8_t(payload[2]) | uint8_t(payload[3]) << 8));
        }
        note("resize " + std::to_string(uint8_t(payload[0]) | uint8_t(payload[1]) << 8) + "x" +
             std::to_string(uint8_t(payload[2]) | uint8_t(payload[3]) << 8));
        break;
      case 4:
        if (payload.size() != 1) return note("a focus of " + std::to_string(payload.size()) + " bytes");
        note(std::string("focus ") + (payload[0] ? "1" : "0"));
        break;
      default: note("kind " + std::to_string(kind) + " on data channel " + std::to_string(channel));
    }
  }

  void writeAllTerm(Term& t, std::string_view data) {
    // Repeats until everything is written, so input arrives whole and in order. When the terminal
    // is full it waits in poll instead of spinning.
    while (!data.empty()) {
      ssize_t w = ::write(t.fd, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{t.fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return;
      }
      data.remove_prefix(size_t(w));
    }
  }

  // The code is the same for all errors; peers have to tell them apart by data.kind.
  static json rpcError(const std::string& kind, const std::string& message) {
    return {{"code", -32000}, {"message", message}, {"data", {{"kind", kind}}}};
  }

  // A message carries either error or result, never both; a null error means success.
  void reply(Client& c, const json& id, const json& result, const json& error = nullptr) {
    json msg = {{"jsonrpc", "2.0"}, {"id", id}};
    if (!error.is_null()) {
      msg["error"] = error;
    } else {
      msg["result"] = result;
    }
    c.send(0, 0, msg.dump());
  }

  void handleCall(Client& c, const std::string& payload) {
    json msg = json::parse(payload, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg.contains("method") || !msg["method"].is_string()) {
      // Without a usable id there is nothing to answer to, so the call is only noted.
      return note("a call that is not JSON-RPC: " + payload.substr(0, 200));
    }
    if (msg.value("jsonrpc", "") != "2.0") note("a call without jsonrpc 2.0");
    json id = msg["id"];
    std::string method = msg["method"];
    json params = msg.value("params", json::object());
    // call() reads parameters with at() and get(), which throw when one is missing or has the
    // wrong type. Catching that here turns it into an "invalid" reply and keeps the server
    // running.
    try {
      call(c, id, method, params);
    } catch (const json::exception& e) {
      reply(c, id, nullptr, rpcError("invalid", std::string("bad parameters: ") + e.what()));
    }
  }

  // Null means no such terminal; a missing parameter throws instead. That is why callers may use
  // params["terminal"] in their error text: it is known to exist by then.
  Term* find(const json& params) {
    auto it = terms_.find(params.at("terminal").get<std::string>());
    return it == terms_.end() ? nullptr : it->second.get();
  }

  void call(Client& c, const json& id, const std::string& method, const json& params) {
    if (method == "terminal.run") {
      std::string name = params.at("name");
      std::string cwd = params.at("cwd");
      auto argv = params.at("argv").get<std::vector<std::string>>();
      if (!params.value("no_parent", false) || !params.value("no_notify", false))
        note("terminal.run without no_parent and no_notify");
      if (auto it = terms_.find(name); it != terms_.end() && it->second->live) {
        return reply(c, id, nullptr, rpcError("exists", "a terminal named " + name + " is running"));
      }
      // A test that measures what lies beyond the terminal runs it on a
      // socket pair, which carries output far faster than a terminal.
      bool pipe = ::access((o_.socket + ".pipe").c_str(), F_OK) == 0;
      Pty p = pipe ? OpenPipe(argv, cwd, {"TERM=dumb"}) : OpenPty(argv, cwd, {"TERM=xterm-256color"}, 80, 24);
      if (p.pid < 0)
        return reply(c, id, nullptr, rpcError("failed", std::string("cannot start: ") + std::strerror(errno)));
      auto t = std::make_unique<Term>();
      t->name = name;
      t->pid = p.pid;
      t->fd = p.fd;
      t->pty = !pipe;
      t->status = {{"state", "running"}, {"msg", ""}};
      terms_[name] = std::move(t);
      note("run " + name);
      return reply(c, id, json::object());
    }
    if (method == "terminal.get") {
      Term* t = find(params);
      if (!t)
        return reply(c, id, nullptr,
                     rpcError("not_found", "no terminal named " + params["terminal"].get<std::string>()));
      return reply(c, id, t->describe());
    }
    if (method == "events.subscribe") {
      Term* t = find(params);
      if (!t)
        return reply(c, id, nullptr,
                     rpcError("not_found", "no terminal named " + params["terminal"].get<std::string>()));
      uint32_t ch = c.nextChannel++;
      c.events[ch] = t->name;
      return reply(c, id, {{"channel", ch}, {"terminals", json::array({t->describe()})}});
    }
    if (method == "terminal.attach") {
      Term* t = find(params);
      if (!t)
        return reply(c, id, nullptr,
                     rpcError("not_found", "no terminal named " + params["terminal"].get<std::string>()));
      if (!t->live) return reply(c, id, nullptr, rpcError("finished", "the terminal " + t->name + " has ended"));
      // A test can make every attachment fail with a kind of its choice.
      if (FILE* f = std::fopen((o_.socket + ".attach-error").c_str(), "r")) {
        char kind[64] = {0};
        size_t n = std::fread(kind, 1, sizeof kind - 1, f);
        std::fclose(f);
        return reply(c, id, nullptr, rpcError(std::string(kind, n), "attaching was refused"));
      }
      auto cols = params.at("cols").get<uint16_t>(), rows = params.at("rows").get<uint16_t>();
      if (params.at("history").get<int>() != 2000) note("terminal.attach with another history");
      uint32_t ch = c.nextChannel++;
      c.data[ch] = t->name;
      if (t->pty) ResizePty(t->fd, cols, rows);
      note("attach " + t->name + " " + std::to_string(cols) + "x" + std::to_string(rows));
      reply(c, id, {{"channel", ch}});
      if (!t->history.empty()) c.send(ch, 0, t->history);
      return;
    }
    if (method == "debug.frame") {
      // To every attachment of the terminal: a frame of the given length on
      // its data channel (the header alone says how long it is).
      uint32_t len = params.at("length");
      uint8_t kind = params.value("kind", 0);
      attached(params.at("terminal"), [&](Client& to, uint32_t ch) {
        std::string f;
        putLE32(f, ch);
        f.push_back(char(kind));
        putLE32(f, len);
        to.out.append(f);
        to.out.append(len, 'x');
        if (kind == 0) {
          to.unacked[ch].push_back(len);
          to.pending[ch] += len;
        }
      });
      return reply(c, id, json::object());
    }
    if (method == "debug.flood") {
      // To every attachment of the terminal: "bytes" bytes of output in
      // frames of "frame" bytes, sent as fast as the runner reads them, with
      // no regard for what it has acknowledged.
      uint64_t total = params.at("bytes");
      uint32_t frame = params.at("frame");
      attached(params.at("terminal"), [&](Client& to, uint32_t ch) { to.flood = Client::Flood{ch, total, 0, frame}; });
      return reply(c, id, json::object());
    }
    if (method == "debug.flooded") {
      // How far the flood has come: bytes made, and those of them not yet
      // handed to the runner's pipe.
      uint64_t made = 0, waiting = 0;
      attached(params.at("terminal"), [&](Client& to, uint32_t) {
        if (!to.flood) return;
        made += to.flood->made;
        waiting += to.out.size();
      });
      return reply(c, id, {{"made", made}, {"waiting", waiting}});
    }
    if (method == "debug.garbage") {
      std::string bytes = params.at("bytes");
      attached(params.at("terminal"), [&](Client& to, uint32_t) { to.out.append(bytes); });
      return reply(c, id, json::object());
    }
    if (method == "debug.drop") {
      attached(params.at("terminal"), [&](Client& to, uint32_t) {
        to.closing = true;
        to.out.clear();
      });
      return reply(c, id, json::object());
    }
    if (method == "debug.events") {
      // Raw event payload to every subscriber of the terminal.
      Term* t = find(params);
      std::string payload = params.at("payload");
      for (auto& other : clients_)
        for (auto& [ch, name] : other->events)
          if (t && name == t->name) other->send(ch, 0, payload);
      return reply(c, id, json::object());
    }
    if (method == "debug.status") {
      Term* t = find(params);
      if (!t) return reply(c, id, nullptr, rpcError("not_found", "no such terminal"));
      t->status = params.at("status");
      announce(*t);
      return reply(c, id, json::object());
    }
    reply(c, id, nullptr, rpcError("unknown", "no method " + method));
  }

  template <class F>
  void attached(const std::string& name, F&& fn) {
    // fn is called while the channel map is being walked, so it must not add or remove channels.
    for (auto& c : clients_)
      for (auto& [ch, n] : c->data)
        if (n == name) fn(*c, ch);
  }

  void announce(const Term& t) {
    json ev = {{"jsonrpc", "2.0"},
               {"method", "event"},
               {"params", {{"type", "status"}, {"terminal", t.name}, {"data", {{"status", t.status}}}}}};
    std::string line = ev.dump() + "\n";
    for (auto& c : clients_)
      for (auto& [ch, name] : c->events)
        if (name == t.name) c->send(ch, 0, line);
  }

  // Reads what the terminal has written, up to a frame's worth, and sends it
  // to every attachment.
  void readTerm(Term& t) {
    size_t got = 0;
    bool ended = false;
    // Stopping at one chunk gives other terminals and connections their turn; the rest is read in
    // the next round.
    while (got < chunk_.size()) {
      ssize_t r = ::read(t.fd, chunk_.data() + got, chunk_.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      if (r <= 0) {  // EIO once the program and its children have let go of the terminal
        ended = true;
        break;
      }
      got += size_t(r);
    }
    // Delivered before the descriptor is closed, because a closed one lets reap send the end
    // frame.
    if (got > 0) deliver(t, std::string_view(chunk_.data(), got));
    if (ended) {
      ::close(t.fd);
      t.fd = -1;
    }
  }

  void deliver(Term& t, std::string_view out) {
    if (out.size() >= kHistory) {
      t.history.assign(out.substr(out.size() - kHistory));
    } else {
      // Only the excess is cut from the front: 60000 bytes kept and 10000 new make 70000, so the
      // oldest 4464 go and 65536 remain. As out is shorter than the limit here, the excess is less
      // than what is kept.
      if (t.history.size() + out.size() > kHistory) t.history.erase(0, t.history.size() + out.size() - kHistory);
      t.history.append(out);
    }
    for (auto& c : clients_)
      for (auto& [ch, name] : c->data)
        if (name == t.name) c->send(ch, 0, out);
  }

  // Ends the terminals whose program has exited and whose output is read.
  void reap() {
    for (auto& [_, tp] : terms_) {
      Term& t = *tp;
      if (!t.live) continue;
      int st = 0;
      // An open descriptor means output may still come, so the exit is not looked at yet.
      if (t.fd >= 0) continue;
      // The terminal may be let go of before the program exits: look again later.
      if (::waitpid(t.pid, &st, WNOHANG) == 0) continue;
      t.live = false;
      // Follows the shell's convention for signals: exit(3) gives 3, death by signal 9 gives 137.
      t.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      t.status = {{"state", "finished"}, {"msg", "exited with " + std::to_string(*t.exitCode)}};
      json end = {{"reason", "exited"}, {"exit_code", *t.exitCode}};
      announce(t);
      for (auto& c : clients_) {
        for (auto it = c->data.begin(); it != c->data.end();) {
          if (it->second == t.name) {
            // The last frame on the channel; after it the channel is unknown, and input for it is
            // only noted.
            c->send(it->first, 2, end.dump());
            it = c->data.erase(it);
          } else {
            ++it;
          }
        }
      }
      note("end " + t.name + " " + std::to_string(*t.exitCode));
    }
  }

  void shutdown() {
    for (auto& [_, t] : terms_)
      if (t->live) ::kill(-t->pid, SIGHUP);
    auto until = Clock::now() + std::chrono::seconds(2);
    for (auto& [_, t] : terms_) {
      if (!t->live) continue;
      int st = 0;
      while (::waitpid(t->pid, &st, WNOHANG) == 0 && Clock::now() < until) ::usleep(10000);
      ::kill(-t->pid, SIGKILL);
      ::waitpid(t->pid, &st, WNOHANG);
      if (t->fd >= 0) ::close(t->fd);
    }
    ::unlink(o_.socket.c_str());
    ::close(listen_);
    if (stopper_ >= 0) {
      const char ok[] = "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n";
      [[maybe_unused]] auto w = ::write(stopper_, ok, sizeof ok - 1);
    }
    for (auto& c : clients_) drop(*c);
    ::close(lockFd_);
  }

  ServerOptions o_;
  // Scratch space reused by every read; views into it must be copied before the next one, as
  // Outbox and history do.
  std::string chunk_ = std::string(kChunk, '\0');
  std::string readBuf_ = std::string(65536, '\0');
  // stopper_ is borrowed from a client, which closes it; the other two belong to the server.
  int lockFd_ = -1, listen_ = -1, stopper_ = -1;
  bool stop_ = false;
  Clock::time_point idleSince_;
  // Held by pointer so that a Client keeps its address when the vector grows.
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::string, std::unique_ptr<Term>> terms_;
};

}  // namespace

int Serve(const ServerOptions& o) { return Server(o).run(); }

}  // namespace ovrin::termhost
