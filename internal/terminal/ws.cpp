#include "internal/terminal/ws.h"

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/base/sync.h"
#include "internal/base/text.h"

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

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What a finished operation left: its error and, for reads, the message.
struct Done {
  base::Signal signal;
  beast::error_code ec;
  Message msg;
};

base::Error failure(std::string_view what, const beast::error_code& ec) {
  if (ec == websocket::error::closed) return base::Error(fmt::format("{}: the relay closed the connection", what));
  if (ec == websocket::error::message_too_big) return base::Error(fmt::format("{}: a message is larger than 1 MiB", what));
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

template <class WS>
class Impl final : public Socket {
 public:
  Impl(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> tls, std::unique_ptr<WS> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)), work_(asio::make_work_guard(*ioc_)) {
    thread_ = std::jthread([this] { ioc_->run(); });
  }

  ~Impl() override {
    Abort();
    work_.reset();
    thread_.join();  // the pending operations end with the socket
    ws_.reset();
  }

  // Runs start(done) on the I/O thread and waits for it to complete, or for
  // ctx or the deadline, which abort the connection (and then the operation).
  template <class Start>
  std::shared_ptr<Done> run(const base::Context& ctx, base::Clock::time_point deadline, Start&& start,
                            bool* timedOut = nullptr) {
    auto done = std::make_shared<Done>();
    asio::post(*ioc_, [done, start = std::forward<Start>(start)]() mutable { start(done); });
    base::Duration left = deadline == base::Clock::time_point::max() ? base::kForever : deadline - base::Clock::now();
    if (left < base::Duration::zero()) left = base::Duration::zero();
    if (base::WaitFirst({base::On(done->signal), base::On(ctx)}, left) != 0) {
      if (timedOut) *timedOut = !ctx.IsDone();
      Abort();
      done->signal.Wait();
    }
    return done;
  }

  base::Result<void> send(std::string_view data, bool binary, base::Clock::time_point deadline) {
    std::lock_guard l(write_);
    bool late = false;
    auto done = run(base::Context::Background(), deadline, [this, data, binary](std::shared_ptr<Done> d) {
      ws_->binary(binary);
      ws_->async_write(asio::buffer(data.data(), data.size()), [d](beast::error_code ec, size_t) {
        d->ec = ec;
        d->signal.Close();
      });
    }, &late);
    if (late) return base::Fail("the relay took too long to take a message");
    if (done->ec) return base::Fail(failure("sending to the relay", done->ec));
    return base::Ok();
  }

  base::Result<void> SendText(std::string_view text, base::Clock::time_point deadline) override {
    return send(text, false, deadline);
  }
  base::Result<void> SendBinary(std::string_view data, base::Clock::time_point deadline) override {
    return send(data, true, deadline);
  }

  base::Result<Message> Read(const base::Context& ctx, base::Clock::time_point deadline) override {
    bool late = false;
    auto done = run(ctx, deadline, [this](std::shared_ptr<Done> d) {
      read_.clear();
      ws_->async_read(read_, [this, d](beast::error_code ec, size_t) {
        d->ec = ec;
        if (!ec) d->msg = Message{ws_->got_binary(), beast::buffers_to_string(read_.data())};
        d->signal.Close();
      });
    }, &late);
    if (ctx.IsDone()) return base::Fail(ctx.Cause().value_or(*ctx.Err()));
    if (late) return base::Fail("no message from the relay in time");
    if (done->ec) return base::Fail(failure("reading from the relay", done->ec));
    return std::move(done->msg);
  }

  base::Result<void> Ping(base::Clock::time_point deadline) override {
    std::lock_guard l(write_);
    bool late = false;
    auto done = run(base::Context::Background(), deadline, [this](std::shared_ptr<Done> d) {
      ws_->async_ping({}, [d](beast::error_code ec) {
        d->ec = ec;
        d->signal.Close();
      });
    }, &late);
    if (late) return base::Fail("the relay did not take a ping in time");
    if (done->ec) return base::Fail(failure("pinging the relay", done->ec));
    return base::Ok();
  }

  void Close(uint16_t code) override {
    if (closed_.exchange(true)) return;
    std::lock_guard l(write_);
    run(base::Context::Background(), base::Clock::now() + std::chrono::seconds(1), [this, code](std::shared_ptr<Done> d) {
      ws_->async_close(websocket::close_reason(code), [d](beast::error_code ec) {
        d->ec = ec;
        d->signal.Close();
      });
    });
    Abort();
  }

  void Abort() override {
    asio::post(*ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws_).socket().close(ec);
    });
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<WS> ws_;
  beast::flat_buffer read_;  // the message being read, its memory kept for the next (I/O thread)
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex write_;
  std::atomic<bool> closed_{false};
  std::jthread thread_;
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

// Connects and shakes hands on the socket's own I/O thread, step by step.
template <class WS>
base::Result<std::unique_ptr<Socket>> dial(const base::Context& ctx, const Target& t, base::Clock::time_point deadline,
                                           std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> tls,
                                           std::unique_ptr<WS> ws) {
  WS* w = ws.get();
  auto impl = std::make_unique<Impl<WS>>(std::move(ioc), std::move(tls), std::move(ws));
  auto resolver = std::make_shared<tcp::resolver>(w->get_executor());
  std::string hostHeader = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  std::string where = fmt::format("the relay at {}", hostHeader);
  auto step = std::make_shared<std::string>("connecting to " + where);
  bool late = false;
  auto done = impl->run(ctx, deadline, [w, resolver, t, hostHeader, step](std::shared_ptr<Done> d) {
    auto fail = [d](beast::error_code ec) {
      d->ec = ec;
      d->signal.Close();
    };
    resolver->async_resolve(t.host, t.port, [=](beast::error_code ec, tcp::resolver::results_type found) {
      if (ec) return fail(ec);
      beast::get_lowest_layer(*w).async_connect(found, [=](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return fail(ec);
        beast::error_code ignored;
        beast::get_lowest_layer(*w).socket().set_option(tcp::no_delay(true), ignored);
        auto handshake = [=] {
          *step = "the WebSocket handshake with the relay";
          w->read_message_max(kReadLimit);
          w->write_buffer_bytes(kWriteBuffer);
          w->auto_fragment(false);
          w->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "ovrin-runner");
          }));
          w->async_handshake(hostHeader, t.path, [=](beast::error_code ec) { fail(ec); });
        };
        if constexpr (std::is_same_v<WS, Secure>) {
          *step = "the TLS handshake with the relay";
          SSL_set_tlsext_host_name(w->next_layer().native_handle(), t.host.c_str());
          w->next_layer().set_verify_callback(ssl::host_name_verification(t.host));
          w->next_layer().async_handshake(ssl::stream_base::client, [=](beast::error_code ec) {
            if (ec) return fail(ec);
            handshake();
          });
        } else {
          handshake();
        }
      });
    });
  }, &late);
  if (ctx.IsDone()) return base::Fail(*ctx.Err());
  if (late) return base::Fail(fmt::format("{}: no answer in time", *step));
  if (done->ec) return base::Fail(failure(*step, done->ec));
  return std::unique_ptr<Socket>(std::move(impl));
}

}  // namespace

base::Result<std::unique_ptr<Socket>> Socket::Dial(const base::Context& ctx, const std::string& url,
                                                   base::Clock::time_point deadline) {
  auto t = target(url);
  if (!t) return base::Fail(t.error());
  auto ioc = std::make_unique<asio::io_context>(1);
  try {
    if (!t->secure) {
      auto ws = std::make_unique<Plain>(asio::make_strand(*ioc));
      return dial(ctx, *t, deadline, std::move(ioc), nullptr, std::move(ws));
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    auto ws = std::make_unique<Secure>(asio::make_strand(*ioc), *tls);
    return dial(ctx, *t, deadline, std::move(ioc), std::move(tls), std::move(ws));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("the relay cannot be reached: {}", e.what()));
  }
}

}  // namespace ovrin::terminal::ws
