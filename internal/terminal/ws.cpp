#include "internal/terminal/ws.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/base/platform.h"
#include "internal/base/poll.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"

// A socket has no I/O thread of its own: the thread that calls reads or
// writes the descriptor itself, so that a message sent or read costs no
// hand-off between threads. Beast's stream wants its operations on one
// strand; here a lock stands for the strand, and every step of Beast's and
// OpenSSL's runs under it, on whichever calling thread is there to take it.
// A step that finds the descriptor not ready parks until some caller's wait
// sees the descriptor ready; each caller waits for its own direction and for
// whatever is parked that no other caller watches.

namespace ovrin::terminal::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A sealed record of the most payload goes out as one frame in one write
// (a client masks what it sends through this buffer, which Beast keeps at
// 4 KiB and fragments at by default).
constexpr size_t kWriteBuffer = 256 * 1024 + 1024;
// The buffers one read or write of the descriptor takes at most.
constexpr int kMaxBuffers = 16;

base::Error failure(std::string_view what, const beast::error_code& ec) {
  if (ec == websocket::error::closed) return base::Error(fmt::format("{}: the relay closed the connection", what));
  if (ec == websocket::error::message_too_big) return base::Error(fmt::format("{}: a message is larger than 1 MiB", what));
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

struct WireInit {
  asio::io_context* ioc;
  int fd;
};

// The connected descriptor under the WebSocket (and TLS), as the stream Beast
// and OpenSSL's stream want. A read or write happens at once on the calling
// thread; one that the descriptor is not ready for is parked until Resume
// finds it ready, or Fail ends it. Completions are posted to the socket's
// io_context, which only the socket's callers run, under the socket's lock;
// every call but Shutdown and fd is made under that lock.
class Wire {
 public:
  using executor_type = asio::io_context::executor_type;
  using lowest_layer_type = Wire;

  explicit Wire(WireInit init) : ex_(init.ioc->get_executor()), fd_(init.fd) {}
  ~Wire() { ::close(fd_); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  executor_type get_executor() const noexcept { return ex_; }
  Wire& lowest_layer() noexcept { return *this; }
  const Wire& lowest_layer() const noexcept { return *this; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    start(read_, false, buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    start(write_, true, buffers, std::forward<Handler>(handler));
  }

  // What the parked steps wait for: POLLIN, POLLOUT, both or none.
  short Parked() const { return short((read_.parked ? POLLIN : 0) | (write_.parked ? POLLOUT : 0)); }
  // Tries the parked steps again after a wait reported revents.
  void Resume(short revents) {
    constexpr short gone = POLLHUP | POLLERR | POLLNVAL;
    if (read_.parked && (revents & (POLLIN | gone))) retry(read_, false);
    if (write_.parked && (revents & (POLLOUT | gone))) retry(write_, true);
  }
  // Ends the parked steps, and every later one, with operation_aborted.
  void Fail() {
    failed_ = true;
    for (Step* s : {&read_, &write_}) {
      if (s->parked) std::exchange(s->parked, nullptr)->Post(ex_, asio::error::operation_aborted, 0);
    }
  }
  // Shuts the connection's directions; any thread. The descriptor itself
  // stays open until the Wire goes, so that it cannot be reused meanwhile.
  void Shutdown(int how = SHUT_RDWR) const { ::shutdown(fd_, how); }

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void Post(const executor_type& ex, beast::error_code ec, size_t n) = 0;
  };
  template <class H>
  struct Held final : Pending {
    explicit Held(H&& h) : handler(std::move(h)) {}
    void Post(const executor_type& ex, beast::error_code ec, size_t n) override {
      asio::post(ex, beast::bind_front_handler(std::move(handler), ec, n));
    }
    H handler;
  };
  struct Step {
    iovec iov[kMaxBuffers];
    int count = 0;
    std::unique_ptr<Pending> parked;
  };

  template <class Buffers, class Handler>
  void start(Step& s, bool writing, const Buffers& buffers, Handler&& handler) {
    s.count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
         it != end && s.count < kMaxBuffers; ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) s.iov[s.count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    beast::error_code ec;
    size_t n = 0;
    if (s.count > 0 && !attempt(s, writing, ec, n)) {
      s.parked = std::make_unique<Held<std::decay_t<Handler>>>(std::forward<Handler>(handler));
      return;
    }
    asio::post(ex_, beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  void retry(Step& s, bool writing) {
    beast::error_code ec;
    size_t n = 0;
    if (attempt(s, writing, ec, n)) std::exchange(s.parked, nullptr)->Post(ex_, ec, n);
  }

  // One read or write of the descriptor: false when it is not ready.
  bool attempt(Step& s, bool writing, beast::error_code& ec, size_t& n) {
    if (failed_) {
      ec = asio::error::operation_aborted;
      return true;
    }
    for (;;) {
      ssize_t r = writing ? base::platform::SendMsg(fd_, s.iov, s.count) : ::readv(fd_, s.iov, s.count);
      if (r > 0 || (r == 0 && writing)) {
        n = size_t(r);
        return true;
      }
      if (r == 0) {
        ec = asio::error::eof;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      ec = beast::error_code(errno, boost::system::system_category());
      return true;
    }
  }

  executor_type ex_;
  int fd_;
  Step read_, write_;
  bool failed_ = false;
};

// How Beast ends and closes a connection on a Wire.
template <class Handler>
void async_teardown(beast::role_type, Wire& w, Handler&& handler) {
  w.Shutdown(SHUT_WR);
  asio::post(w.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code()));
}
void beast_close_socket(Wire& w) { w.Shutdown(); }

using Plain = websocket::stream<Wire>;
using Secure = websocket::stream<beast::ssl_stream<Wire>>;

// An operation of the socket, from its start to its end.
struct Op {
  bool done = false;
  beast::error_code ec;
  Message msg;
};

// The completion handler of an operation whose outcome is its error alone.
auto finish(const std::shared_ptr<Op>& op) {
  return [op](beast::error_code ec, auto&&...) {
    op->ec = ec;
    op->done = true;
  };
}

enum class Ended { done, late, cancelled };

template <class WS>
class Impl final : public Socket {
 public:
  Impl(int fd, std::unique_ptr<ssl::context> tls) : fd_(fd), tls_(std::move(tls)) {
    if constexpr (std::is_same_v<WS, Secure>) {
      ws_ = std::make_unique<WS>(WireInit{&ioc_, fd}, *tls_);
    } else {
      ws_ = std::make_unique<WS>(WireInit{&ioc_, fd});
    }
  }

  ~Impl() override {
    Abort();
    std::lock_guard l(mu_);
    wire().Fail();
    work_.reset();
    ioc_.restart();
    ioc_.poll();  // what is still under way ends with the failure
    ws_.reset();
  }

  WS& ws() { return *ws_; }
  Wire& wire() { return beast::get_lowest_layer(*ws_); }

  // Starts an operation under the lock (start(op) initiates it, and its
  // handler sets op.done) and carries it to its end on this thread, doing
  // whatever else comes due meanwhile. The end of ctx or the deadline aborts
  // the connection and with it the operation. mine is the direction the
  // operation waits for itself (POLLIN or POLLOUT).
  template <class Start>
  Ended drive(const base::Context& ctx, base::Clock::time_point deadline, short mine, Start&& start,
              const std::shared_ptr<Op>& op) {
    std::unique_lock l(mu_);
    if (aborted_) wire().Fail();
    start(op);
    Waiter me{op.get()};
    Ended how = Ended::done;
    bool waiting = false;
    base::Clock::time_point grace = base::Clock::time_point::max();
    for (;;) {
      ioc_.poll();
      if (aborted_ && wire().Parked()) {
        wire().Fail();
        ioc_.poll();
      }
      if (op->done) break;
      short parked = wire().Parked();
      {
        std::lock_guard w(waitMu_);
        if (!waiting) waiters_.push_back(&me);
        waiting = true;
        short others = 0;
        for (Waiter* o : waiters_) {
          if (o != &me) others |= o->events;
        }
        me.events = short((parked & mine) | (parked & ~others));
        me.wake = base::Signal();
        wakeLocked(&me, parked);
      }
      short events = me.events;
      base::Signal wake = me.wake;
      l.unlock();
      auto ready = how == Ended::done ? base::Poll(events ? fd_ : -1, events, ctx, wake, deadline)
                                      : base::Poll(events ? fd_ : -1, events, wake, grace);
      l.lock();
      if (ready) {
        wire().Resume(*ready);
        continue;
      }
      if (wake.IsClosed() && (how != Ended::done || (!ctx.IsDone() && base::Clock::now() < deadline))) continue;
      if (how != Ended::done) break;  // given up: only a fault of ours leaves an aborted operation unfinished
      how = ctx.IsDone() ? Ended::cancelled : Ended::late;
      grace = base::Clock::now() + std::chrono::seconds(1);
      std::lock_guard w(waitMu_);
      abortLocked();
    }
    // What ran here may have finished another caller's operation (Beast
    // resumes one operation from another's end), and what this caller
    // watched may now be watched by nobody.
    std::lock_guard w(waitMu_);
    if (waiting) std::erase(waiters_, &me);
    if (!waiters_.empty()) wakeLocked(nullptr, wire().Parked());
    return how;
  }

  // Drives an operation whose outcome is its error alone: start(handler)
  // initiates it. Errors: ctx's, late when the deadline passes first, or
  // what: and the operation's error.
  template <class Start>
  base::Result<void> perform(const base::Context& ctx, base::Clock::time_point deadline, short mine, Start&& start,
                             std::string_view late, std::string_view what) {
    auto op = std::make_shared<Op>();
    auto how = drive(ctx, deadline, mine, [&](const std::shared_ptr<Op>& o) { start(finish(o)); }, op);
    if (ctx.IsDone()) return base::Fail(*ctx.Err());
    if (how == Ended::late) return base::Fail(std::string(late));
    if (op->ec) return base::Fail(failure(what, op->ec));
    return base::Ok();
  }

  base::Result<void> send(std::string_view data, bool binary, base::Clock::time_point deadline) {
    std::lock_guard l(write_);
    return perform(base::Context::Background(), deadline, POLLOUT, [&](auto done) {
      ws_->binary(binary);
      ws_->async_write(asio::buffer(data.data(), data.size()), std::move(done));
    }, "the relay took too long to take a message", "sending to the relay");
  }

  base::Result<void> SendText(std::string_view text, base::Clock::time_point deadline) override {
    return send(text, false, deadline);
  }
  base::Result<void> SendBinary(std::string_view data, base::Clock::time_point deadline) override {
    return send(data, true, deadline);
  }

  base::Result<Message> Read(const base::Context& ctx, base::Clock::time_point deadline) override {
    auto op = std::make_shared<Op>();
    auto how = drive(ctx, deadline, POLLIN, [this](const std::shared_ptr<Op>& o) {
      read_.clear();
      ws_->async_read(read_, [this, o](beast::error_code ec, size_t) {
        o->ec = ec;
        if (!ec) o->msg = Message{ws_->got_binary(), std::string_view(static_cast<const char*>(read_.data().data()), read_.size())};
        o->done = true;
      });
    }, op);
    if (ctx.IsDone()) return base::Fail(ctx.Cause().value_or(*ctx.Err()));
    if (how == Ended::late) return base::Fail("no message from the relay in time");
    if (op->ec) return base::Fail(failure("reading from the relay", op->ec));
    return op->msg;
  }

  base::Result<void> Ping(base::Clock::time_point deadline) override {
    std::lock_guard l(write_);
    return perform(base::Context::Background(), deadline, POLLOUT, [this](auto done) {
      ws_->async_ping({}, std::move(done));
    }, "the relay did not take a ping in time", "pinging the relay");
  }

  void Close(uint16_t code) override {
    if (closed_.exchange(true)) return;
    std::lock_guard l(write_);
    if (!aborted_) {
      (void)perform(base::Context::Background(), base::Clock::now() + std::chrono::seconds(1), POLLOUT,
                    [this, code](auto done) { ws_->async_close(websocket::close_reason(code), std::move(done)); }, "",
                    "");
    }
    Abort();
  }

  void Abort() override {
    std::lock_guard w(waitMu_);
    abortLocked();
  }

 private:
  // A caller waiting in drive: its operation, the events it waits for and
  // the signal that has it look again.
  struct Waiter {
    const Op* op;
    short events = 0;
    base::Signal wake;
  };

  // Has every other waiter whose operation has ended look again, and all of
  // them when something parked is watched by none (under mu_ and waitMu_).
  void wakeLocked(const Waiter* me, short parked) {
    short watched = 0;
    for (Waiter* o : waiters_) watched |= o->events;
    bool unwatched = (parked & ~watched) != 0;
    for (Waiter* o : waiters_) {
      if (o != me && (o->op->done || unwatched)) o->wake.Close();
    }
  }

  // Under waitMu_ (which never waits): the waits on the descriptor end with
  // the shut connection, and the others are told.
  void abortLocked() {
    aborted_ = true;
    wire().Shutdown();
    for (Waiter* o : waiters_) o->wake.Close();
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  int fd_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<WS> ws_;
  beast::flat_buffer read_;  // the message being read, its memory kept for the next
  std::mutex mu_;            // the strand: held while any step of the stream runs
  std::mutex write_;         // one write (send, ping, close) at a time
  std::mutex waitMu_;        // the waiters; taken under mu_ or alone, never held while waiting
  std::vector<Waiter*> waiters_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> closed_{false};
};

// The address's parts.
struct Target {
  bool secure = false;
  std::string host, port, path;
};

base::Result<Target> target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail("the relay's address is not a web address");
  Target t;
  std::string scheme = base::ToLowerASCII(u->scheme());
  if (scheme != "ws" && scheme != "wss") return base::Fail("the relay's address must start with wss://");
  t.secure = scheme == "wss";
  t.host = u->host_type() == boost::urls::host_type::name ? std::string(u->host_name()) : std::string(u->host_address());
  t.port = u->has_port() ? std::string(u->port()) : (t.secure ? "443" : "80");
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  if (t.host.empty()) return base::Fail("the relay's address is not a web address");
  return t;
}

// Resolves and connects on this thread, handing over the connected
// descriptor, non-blocking.
base::Result<int> connect(const base::Context& ctx, const Target& t, base::Clock::time_point deadline,
                          const std::string& where) {
  asio::io_context ioc(1);
  tcp::resolver resolver(ioc);
  tcp::socket sock(ioc);
  bool finished = false;
  beast::error_code ec;
  resolver.async_resolve(t.host, t.port, [&](beast::error_code e, const tcp::resolver::results_type& found) {
    if (e) {
      ec = e;
      finished = true;
      return;
    }
    asio::async_connect(sock, found, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      finished = true;
    });
  });
  {
    base::Registration stop = ctx.OnDone([&ioc] { ioc.stop(); });
    if (deadline == base::Clock::time_point::max()) {
      ioc.run();
    } else {
      ioc.run_until(deadline);
    }
  }
  if (!finished) {
    if (ctx.IsDone()) return base::Fail(*ctx.Err());
    return base::Fail(fmt::format("connecting to {}: no answer in time", where));
  }
  if (ec) return base::Fail(failure("connecting to " + where, ec));
  beast::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  int fd = sock.release(ignored);
  if (fd < 0 || !base::platform::Adopt(fd, true)) {
    if (fd >= 0) ::close(fd);
    return base::Fail(fmt::format("connecting to {}: the connection cannot be used", where));
  }
  return fd;
}

// Connects and shakes hands, step by step.
template <class WS>
base::Result<std::unique_ptr<Socket>> dial(const base::Context& ctx, const Target& t, base::Clock::time_point deadline,
                                           std::unique_ptr<ssl::context> tls) {
  std::string hostHeader = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  std::string where = fmt::format("the relay at {}", hostHeader);
  auto fd = connect(ctx, t, deadline, where);
  if (!fd) return base::Fail(fd.error());
  auto impl = std::make_unique<Impl<WS>>(*fd, std::move(tls));
  WS& w = impl->ws();

  auto shake = [&](const std::string& step, auto&& start) {
    return impl->perform(ctx, deadline, POLLIN, start, fmt::format("{}: no answer in time", step), step);
  };
  if constexpr (std::is_same_v<WS, Secure>) {
    SSL_set_tlsext_host_name(w.next_layer().native_handle(), t.host.c_str());
    w.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
    auto r = shake("the TLS handshake with the relay", [&](auto done) {
      w.next_layer().async_handshake(ssl::stream_base::client, std::move(done));
    });
    if (!r) return base::Fail(r.error());
  }
  w.read_message_max(kReadLimit);
  w.write_buffer_bytes(kWriteBuffer);
  w.auto_fragment(false);
  w.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "ovrin-runner");
  }));
  auto r = shake("the WebSocket handshake with the relay",
                 [&](auto done) { w.async_handshake(hostHeader, t.path, std::move(done)); });
  if (!r) return base::Fail(r.error());
  return std::unique_ptr<Socket>(std::move(impl));
}

}  // namespace

base::Result<std::unique_ptr<Socket>> Socket::Dial(const base::Context& ctx, const std::string& url,
                                                   base::Clock::time_point deadline) {
  auto t = target(url);
  if (!t) return base::Fail(t.error());
  try {
    if (!t->secure) return dial<Plain>(ctx, *t, deadline, nullptr);
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    return dial<Secure>(ctx, *t, deadline, std::move(tls));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("the relay cannot be reached: {}", e.what()));
  }
}

}  // namespace ovrin::terminal::ws
