#include "internal/terminal/ws.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"

// Beast's own model: the stream belongs to the socket's I/O thread, which
// runs every step of every operation. That thread reads messages ahead into
// a short queue, from which Read takes them. Every other operation (a step
// of the handshakes, a write, a ping, the close) is posted to the thread by
// the caller, which waits for the operation's signal; Beast takes one write
// at a time, so they run one after another, in the order they came. Every
// wait has the caller's Context and deadline; when either ends first, the
// caller shuts the connection, which ends every operation at once.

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
// How long Close waits for the close frame to go out.
constexpr base::Duration kCloseWait = std::chrono::seconds(1);
// How long a caller that shut the connection waits for its operation to
// end. Nothing on the I/O thread blocks, so the end comes at once.
constexpr base::Duration kSettle = std::chrono::seconds(5);
// Messages read ahead of Read, at most (each at most kReadLimit bytes).
constexpr size_t kReadAhead = 4;

base::Error failure(std::string_view what, const beast::error_code& ec) {
  if (ec == websocket::error::closed) return base::Error(fmt::format("{}: the relay closed the connection", what));
  if (ec == websocket::error::message_too_big)
    return base::Error(fmt::format("{}: a message is larger than 1 MiB", what));
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using StringBuffer = asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;

// An operation (a step of the handshakes, a write, a ping, the close),
// between the caller that waits for it and the I/O thread that runs it. The
// I/O thread sets ec, then closes done.
struct Op {
  base::Signal done;
  beast::error_code ec;
};

// A message being read: its payload goes straight into place.
struct Incoming {
  Message msg;
  StringBuffer into{msg.data};
};

enum class Ended { done, late, cancelled };

// The address's parts.
struct Target {
  bool secure = false;
  std::string host, port, path;
};

template <class WS>
class Impl final : public Socket {
 public:
  explicit Impl(std::unique_ptr<ssl::context> tls) : tls_(std::move(tls)) {
    if constexpr (std::is_same_v<WS, Secure>) {
      ws_ = std::make_unique<WS>(ioc_, *tls_);
    } else {
      ws_ = std::make_unique<WS>(ioc_);
    }
    thread_ = std::jthread([this] { run(); });
  }

  ~Impl() override {
    Abort();
    work_.reset();
    thread_.join();  // the shut connection has ended every operation
  }

  // Resolves the host and connects to it; where names it in errors.
  base::Result<void> Connect(const base::Context& ctx, const Target& t, base::Clock::time_point deadline,
                             const std::string& where) {
    auto [how, op] = perform(ctx, deadline, [this, t](auto done) {
      resolver_.async_resolve(t.host, t.port,
                              [this, done](beast::error_code ec, const tcp::resolver::results_type& found) {
                                if (!ec && shut_) ec = asio::error::operation_aborted;
                                if (ec) return done(ec);
                                lowest().async_connect(found, [this, done](beast::error_code ec, const tcp::endpoint&) {
                                  if (!ec) ec = prepare();
                                  done(ec);
                                });
                              });
    });
    return outcome(ctx, how, *op, fmt::format("connecting to {}: no answer in time", where), "connecting to " + where);
  }

  // The TLS handshake (for wss), then the WebSocket one.
  base::Result<void> Handshake(const base::Context& ctx, const Target& t, const std::string& hostHeader,
                               base::Clock::time_point deadline) {
    auto shake = [&](const std::string& step, auto start) {
      auto [how, op] = perform(ctx, deadline, start);
      return outcome(ctx, how, *op, step + ": no answer in time", step);
    };
    if constexpr (std::is_same_v<WS, Secure>) {
      auto r = shake("the TLS handshake with the relay", [this, host = t.host](auto done) {
        SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), host.c_str());
        ws_->next_layer().set_verify_callback(ssl::host_name_verification(host));
        ws_->next_layer().async_handshake(ssl::stream_base::client, done);
      });
      if (!r) return r;
    }
    return shake("the WebSocket handshake with the relay", [this, hostHeader, path = t.path](auto done) {
      ws_->read_message_max(kReadLimit);
      ws_->write_buffer_bytes(kWriteBuffer);
      ws_->auto_fragment(false);
      ws_->set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "ovrin-runner"); }));
      ws_->async_handshake(hostHeader, path, [this, done](beast::error_code ec) {
        done(ec);
        if (!ec) readNext();
      });
    });
  }

  base::Result<void> SendText(std::string_view text, base::Clock::time_point deadline) override {
    return send(text, false, deadline);
  }
  base::Result<void> SendBinary(std::string_view data, base::Clock::time_point deadline) override {
    return send(data, true, deadline);
  }

  base::Result<Message> Read(const base::Context& ctx, base::Clock::time_point deadline) override {
    for (;;) {
      // ctx's end wins a tie, so that a cancelled caller never takes a message.
      int first = base::WaitFirst({base::On(ctx), base::OnReadable(read_)}, left(deadline));
      if (first == 0) {
        Abort();
        return base::Fail(ctx.Cause().value_or(*ctx.Err()));
      }
      if (first < 0) {
        Abort();
        return base::Fail("no message from the relay in time");
      }
      // What was read before an Abort is not handed out (and an Abort for
      // the end of ctx, which came meanwhile, is told as that).
      if (aborted_) {
        if (ctx.IsDone()) return base::Fail(ctx.Cause().value_or(*ctx.Err()));
        return base::Fail(failure("reading from the relay", asio::error::operation_aborted));
      }
      if (auto msg = read_.TryPop()) {
        asio::post(ioc_, [this] { readNext(); });  // there is room again
        return std::move(*msg);
      }
      // Another reader took it: wait again, unless reading has ended.
      if (read_.Drained()) return base::Fail(failure("reading from the relay", readError_));
    }
  }

  base::Result<void> Ping(base::Clock::time_point deadline) override {
    auto ctx = base::Context::Background();
    auto [how, op] = perform(ctx, deadline, [this](auto done) { ws_->async_ping({}, done); });
    return outcome(ctx, how, *op, "the relay did not take a ping in time", "pinging the relay");
  }

  void Close(uint16_t code) override {
    if (closed_.exchange(true)) return;
    perform(base::Context::Background(), base::Clock::now() + kCloseWait,
            [this, code](auto done) { ws_->async_close(websocket::close_reason(code), done); });
    Abort();
  }

  void Abort() override {
    aborted_ = true;
    asio::post(ioc_, [this] { shut(); });
  }

 private:
  // The I/O thread. A step that throws (only running out of memory can)
  // shuts the connection, and the thread goes on until the socket goes.
  void run() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        base::Logf("a relay socket failed: {}", e.what());
        shut();
      }
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*ws_); }

  // A connected socket as the runner keeps its descriptors (I/O thread).
  beast::error_code prepare() {
    beast::error_code ec;
    lowest().socket().set_option(tcp::no_delay(true), ec);
    if (!base::platform::Adopt(lowest().socket().native_handle(), false)) {
      return beast::error_code(errno, boost::system::system_category());
    }
    return {};
  }

  // Shuts the connection: what is under way ends, and whatever comes later
  // fails at once (I/O thread).
  void shut() {
    if (shut_) return;
    shut_ = true;
    resolver_.cancel();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
    if (!reading_) endReading(asio::error::operation_aborted);
  }

  // Reads the next message ahead, when there is room for it (I/O thread).
  // A Read that takes a message calls again.
  void readNext() {
    if (reading_ || read_.Closed() || read_.Size() >= read_.Capacity()) return;
    reading_ = true;
    auto in = std::make_shared<Incoming>();
    ws_->async_read(in->into, [this, in](beast::error_code ec, size_t) {
      reading_ = false;
      if (!ec && shut_) ec = asio::error::operation_aborted;
      if (ec) return endReading(ec);
      in->msg.binary = ws_->got_binary();
      read_.TryPush(std::move(in->msg));
      readNext();
    });
  }
  // Reading is over, for the reason ec; Read hands out what was read
  // before, then the error (I/O thread).
  void endReading(beast::error_code ec) {
    if (read_.Closed()) return;
    readError_ = ec;  // before the close that publishes it
    read_.Close();
  }

  // Hands an operation to the I/O thread, to run in its turn, and waits for
  // its end, or for ctx or the deadline, which shut the connection.
  // start(done) starts it; done(ec, ...) is its completion handler.
  template <class Start>
  std::pair<Ended, std::shared_ptr<Op>> perform(const base::Context& ctx, base::Clock::time_point deadline,
                                                Start start) {
    auto op = std::make_shared<Op>();
    asio::post(ioc_, [this, op, start]() {
      waiting_.push_back([this, op, start]() {
        if (shut_) return finish(*op, asio::error::operation_aborted);
        start([this, op](beast::error_code ec, auto&&...) { finish(*op, ec); });
      });
      if (!busy_) next();
    });
    return {await(*op, ctx, deadline), op};
  }

  // Ends an operation and starts the next (I/O thread).
  void finish(Op& op, beast::error_code ec) {
    op.ec = ec;
    op.done.Close();
    next();
  }
  void next() {
    busy_ = !waiting_.empty();
    if (!busy_) return;
    auto go = std::move(waiting_.front());
    waiting_.pop_front();
    go();
  }

  static base::Duration left(base::Clock::time_point deadline) {
    if (deadline == base::Clock::time_point::max()) return base::kForever;
    return std::max(deadline - base::Clock::now(), base::Duration::zero());
  }

  // Waits for op; ctx's end wins a tie.
  Ended await(const Op& op, const base::Context& ctx, base::Clock::time_point deadline) {
    int first = base::WaitFirst({base::On(ctx), base::On(op.done)}, left(deadline));
    if (first == 1) return Ended::done;
    Abort();
    (void)op.done.Wait(kSettle);
    return first == 0 ? Ended::cancelled : Ended::late;
  }

  // What the caller of an operation whose outcome is its error alone gets.
  static base::Result<void> outcome(const base::Context& ctx, Ended how, const Op& op, const std::string& late,
                                    std::string_view what) {
    if (how == Ended::cancelled) return base::Fail(*ctx.Err());
    if (how == Ended::late) return base::Fail(late);
    if (op.ec) return base::Fail(failure(what, op.ec));
    return base::Ok();
  }

  base::Result<void> send(std::string_view data, bool binary, base::Clock::time_point deadline) {
    auto ctx = base::Context::Background();
    auto [how, op] = perform(ctx, deadline, [this, data, binary](auto done) {
      ws_->binary(binary);
      ws_->async_write(asio::buffer(data.data(), data.size()), done);
    });
    return outcome(ctx, how, *op, "the relay took too long to take a message", "sending to the relay");
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<WS> ws_;
  tcp::resolver resolver_{ioc_};
  // The I/O thread's own.
  std::deque<std::function<void()>> waiting_;  // operations waiting for their turn
  bool busy_ = false;                          // one is under way
  bool shut_ = false;
  bool reading_ = false;
  // Filled by the I/O thread, and closed when reading ends; readError_ says
  // why, set before the close.
  base::Queue<Message> read_{kReadAhead};
  beast::error_code readError_;
  std::atomic<bool> aborted_{false}, closed_{false};
  std::jthread thread_;  // started last, joined first
};

base::Result<Target> target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail("the relay's address is not a web address");
  Target t;
  std::string scheme = base::ToLowerASCII(u->scheme());
  if (scheme != "ws" && scheme != "wss") return base::Fail("the relay's address must start with wss://");
  t.secure = scheme == "wss";
  t.host =
      u->host_type() == boost::urls::host_type::name ? std::string(u->host_name()) : std::string(u->host_address());
  t.port = u->has_port() ? std::string(u->port()) : (t.secure ? "443" : "80");
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  if (t.host.empty()) return base::Fail("the relay's address is not a web address");
  return t;
}

template <class WS>
base::Result<std::unique_ptr<Socket>> dial(const base::Context& ctx, const Target& t, base::Clock::time_point deadline,
                                           std::unique_ptr<ssl::context> tls) {
  std::string hostHeader = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  auto impl = std::make_unique<Impl<WS>>(std::move(tls));
  if (auto r = impl->Connect(ctx, t, deadline, fmt::format("the relay at {}", hostHeader)); !r)
    return base::Fail(r.error());
  if (auto r = impl->Handshake(ctx, t, hostHeader, deadline); !r) return base::Fail(r.error());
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
