// The relay's WebSocket client against a Beast server of one connection on
// loopback, plain and over TLS: two threads sharing one socket, the ways a
// waiting read ends, the message limit, the server's name, and many threads
// sharing one socket until it ends in each of its ways.
#include "internal/terminal/ws.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "testing/temp_dir_testing.h"
#include "tools/printer/certs.h"

namespace ovrin::terminal::ws {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainWS = websocket::stream<tcp::socket>;
using TlsWS = websocket::stream<ssl::stream<tcp::socket>>;

base::Clock::time_point in(base::Duration d) { return base::Clock::now() + d; }

// Accepts one connection on 127.0.0.1, shakes hands (TLS first when given a
// certificate) and hands the stream to serve, on a thread of its own, with
// Beast's blocking calls. What went wrong on its side is in Fault().
class Server {
 public:
  // Port 0 has the system pick a free port, and the acceptor listens from its construction. A
  // client may therefore dial as soon as the constructor returns, even if the thread has not
  // reached its accept. Whatever serve captures by reference must outlive the thread, so the tests
  // declare those variables before the server.
  explicit Server(std::function<void(PlainWS&)> serve) : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::jthread([this, serve] {
      run([&](tcp::socket sock) {
        PlainWS ws(std::move(sock));
        ws.accept();
        serve(ws);
      });
    });
  }
  Server(const printer::Cert& cert, std::function<void(TlsWS&)> serve)
      : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The certificate and key are in place before the thread starts, since the handshake there
    // reads them from tls_.
    tls_.use_certificate_chain(asio::buffer(cert.certPEM));
    tls_.use_private_key(asio::buffer(cert.keyPEM), ssl::context::pem);
    thread_ = std::jthread([this, serve] {
      run([&](tcp::socket sock) {
        TlsWS ws(std::move(sock), tls_);
        ws.next_layer().handshake(ssl::stream_base::server);
        ws.accept();
        serve(ws);
      });
    });
  }
  ~Server() { Join(); }

  // Waits for the server's side to end.
  void Join() {
    if (!thread_.joinable()) return;
    if (!accepted_) {  // a client that never came: a connection of our own ends the accept
      beast::error_code ec;
      tcp::socket s(ioc_);
      // s closes at the end of this block. If the thread took this connection, its handshake meets
      // the end of the stream and throws, which ends the thread.
      s.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }

  // The port is the one the system picked. The host is the caller's, so the TLS test can reach the
  // same listener by a name the certificate carries or by an address it does not.
  std::string URL(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(acceptor_.local_endpoint().port()) + "/machine";
  }
  std::string Fault() const {
    base::MutexLock l(mu_);
    return fault_;
  }

 private:
  void run(const std::function<void(tcp::socket)>& session) {
    try {
      tcp::socket sock = acceptor_.accept();
      accepted_ = true;
      session(std::move(sock));
    } catch (const std::exception& e) {
      // What the blocking calls throw ends up here. A serve function that expects a call to fail
      // passes an error_code instead, so that an ordinary end does not count as a fault.
      base::MutexLock l(mu_);
      fault_ = e.what();
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  ssl::context tls_{ssl::context::tls_server};
  // Set on the server's thread and read by Join on the caller's.
  std::atomic<bool> accepted_{false};
  mutable base::Mutex mu_;
  std::string fault_ OVRIN_GUARDED_BY(mu_);
  std::jthread thread_;
};

std::string text(const beast::flat_buffer& b) { return beast::buffers_to_string(b.data()); }

TEST(Ws, TwoThreadsShareOneSocketAndPingsAreAnsweredWhileReading) {
  // The server's thread writes these three without a lock; the test reads them after
  // server.Join(), when that thread has ended.
  std::string first, second;
  bool ponged = false;
  Server server([&](PlainWS& ws) {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ponged = true;
    });
    beast::flat_buffer b;
    ws.read(b);
    first = text(b);
    // The client has no call for answering pings: its read-ahead does that on its I/O thread, so a
    // pong shows that reading was under way there.
    ws.ping({});
    ws.binary(true);
    ws.write(asio::buffer(std::string(300 * 1024, 'x')));
    b.clear();
    ws.read(b);  // takes the pong on the way
    second = text(b);
    ws.close(websocket::close_code::normal);
    b.clear();
    beast::error_code ec;
    // After the close this read can only fail; taking ec keeps that out of Fault().
    ws.read(b, ec);
  });
  auto sock = Socket::Dial(base::Context::Background(), server.URL("ws", "127.0.0.1"), in(5s));
  ASSERT_TRUE(sock) << sock.error().Text();

  // The reader threads assign got, and the test looks at it after joining them. It starts as a
  // failure, so a reader that stored nothing would not pass for a success.
  base::Result<Message> got = base::Fail("not read");
  std::jthread reader([&] { got = (*sock)->Read(base::Context::Background(), in(10s)); });
  ASSERT_TRUE((*sock)->SendText("hello", in(5s)));  // while the reader waits
  reader.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->binary);
  EXPECT_EQ(got->data, std::string(300 * 1024, 'x'));

  // This read waits while "bye" goes out. The server answers with a close and no message, so the
  // queue ends empty and Read reports why reading ended.
  std::jthread closing([&] { got = (*sock)->Read(base::Context::Background(), in(10s)); });
  ASSERT_TRUE((*sock)->SendBinary("bye", in(5s)));
  closing.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "reading from the relay: the relay closed the connection");
  server.Join();
  EXPECT_EQ(server.Fault(), "");
  EXPECT_EQ(first, "hello");
  EXPECT_EQ(second, "bye");
  EXPECT_TRUE(ponged);
}

TEST(Ws, AWaitingReadEndsWithItsDeadlineContextAbortOrClose) {
  struct Case {
    const char* name;
    // Ends the read that waits on sock (ctx is the read's).
    std::function<void(Socket& sock, base::CancelFunc cancel)> end;
    // The read's own limit. It is short where the deadline is what ends the read; elsewhere it is
    // far longer than the 50 ms before end runs, so end has to do it.
    base::Duration deadline;
    // The start of the expected error; what follows it for abort and close is the library's own
    // wording and is not compared.
    std::string want;
  };
  const Case cases[] = {
      {"deadline", [](Socket&, base::CancelFunc) {}, 50ms, "no message from the relay in time"},
      {"context", [](Socket&, base::CancelFunc cancel) { cancel(); }, 60s, base::Canceled().Text()},
      {"abort", [](Socket& s, base::CancelFunc) { s.Abort(); }, 60s, "reading from the relay: "},
      {"close", [](Socket& s, base::CancelFunc) { s.Close(1000); }, 60s, "reading from the relay: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<uint16_t> closedWith;
    Server server([&](PlainWS& ws) {
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);
      // A close frame gives error::closed and its code; a connection that is merely shut gives
      // another error and leaves closedWith empty.
      if (ec == websocket::error::closed) closedWith = ws.reason().code;
    });
    auto sock = Socket::Dial(base::Context::Background(), server.URL("ws", "127.0.0.1"), in(5s));
    ASSERT_TRUE(sock) << sock.error().Text();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread ender([&, cancel = cancel] {
      std::this_thread::sleep_for(50ms);  // the read is waiting by then (and if not, it ends all the same)
      c.end(**sock, cancel);
    });
    auto got = (*sock)->Read(ctx, in(c.deadline));
    ender.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want);
    // The socket is done with: what comes later fails at once.
    EXPECT_FALSE((*sock)->Read(base::Context::Background(), in(60s)));
    // The shut was posted to the I/O thread before this send, so the send's turn finds shut_ set
    // and finishes with operation_aborted without touching the stream.
    EXPECT_FALSE((*sock)->SendText("late", in(60s)));
    (*sock)->Close(1000);
    sock->reset();
    // The server's read ends once the client's connection is gone, so the client goes first. After
    // the join closedWith can be read without a lock.
    server.Join();
    if (std::string(c.name) == "close") {
      EXPECT_EQ(closedWith, 1000);
    }
  }
}

TEST(Ws, MessagesUpToOneMebibyteAreReadAndALargerOneEndsTheSocket) {
  // The limit itself, 1048576 bytes, must pass, and 1048577 must not.
  for (size_t size : {kReadLimit, kReadLimit + 1}) {
    SCOPED_TRACE(size);
    Server server([&](PlainWS& ws) {
      ws.binary(true);
      ws.write(asio::buffer(std::string(size, 'm')));
      beast::flat_buffer b;
      beast::error_code ec;
      // Waiting here keeps the server's end open until the client leaves, so the client's error
      // comes from the message's size and not from a server that hung up.
      ws.read(b, ec);
    });
    auto sock = Socket::Dial(base::Context::Background(), server.URL("ws", "127.0.0.1"), in(5s));
    ASSERT_TRUE(sock) << sock.error().Text();
    auto got = (*sock)->Read(base::Context::Background(), in(10s));
    if (size == kReadLimit) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->data.size(), size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "reading from the relay: a message is larger than 1 MiB");
    }
    (*sock)->Close(1000);
  }
}

TEST(Ws, OverTLSTheServersCertificateMustNameTheHost) {
  auto cert = printer::MakeCert("localhost");
  test::TempDir tmp("ws-tls-");
  const std::string& dir = tmp.path;
  // OpenSSL's default verify paths honour SSL_CERT_FILE, and Dial loads them into a new context
  // for each wss socket, so setting the variable before Dial is enough.
  ASSERT_TRUE(base::fs::WriteFile(dir + "/ca.pem", cert.certPEM, 0600));
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);  // the one certificate trusted
  {
    Server server(cert, [](TlsWS& ws) {
      beast::flat_buffer b;
      ws.read(b);
      ws.write(b.data());
      b.clear();
      beast::error_code ec;
      ws.read(b, ec);
    });
    // localhost may resolve to an IPv6 address too, where nothing of this server listens; the
    // connect tries the resolved addresses in turn and so reaches 127.0.0.1.
    auto sock = Socket::Dial(base::Context::Background(), server.URL("wss", "localhost"), in(5s));
    ASSERT_TRUE(sock) << sock.error().Text();
    ASSERT_TRUE((*sock)->SendText("over tls", in(5s)));
    auto got = (*sock)->Read(base::Context::Background(), in(5s));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->data, "over tls");
    (*sock)->Close(1000);
  }
  {
    // The certificate is as trusted as before and the listener is on this address, so the name is
    // all that differs. serve is empty because the client gives up during the handshake.
    Server server(cert, [](TlsWS&) {});
    auto sock = Socket::Dial(base::Context::Background(), server.URL("wss", "127.0.0.1"), in(5s));
    ASSERT_FALSE(sock);
    // The prefix names the step, which tells a refused certificate from a failed connect or
    // WebSocket handshake.
    EXPECT_EQ(sock.error().Text().rfind("the TLS handshake with the relay: ", 0), 0u) << sock.error().Text();
  }
  ::unsetenv("SSL_CERT_FILE");
}

// A message that says who sent it, its number and its size, its bytes
// following from those: a message cut short, mixed with another or changed
// does not check.
constexpr size_t kLargest = 300 * 1024;
// A view into one shared table, starting at an offset that depends on sender and seq: for sender 2
// and seq 3, 262 + 21 = 283, and 283 & 255 = 27. The table is 256 bytes longer than kLargest, so
// any offset leaves room for a size up to kLargest; a larger size could come back shorter than
// asked.
std::string_view pattern(uint32_t sender, uint32_t seq, size_t size) {
  static const std::string cycle = [] {  // 0, 1, ... 255, 0, 1, ...
    std::string c(kLargest + 256, '\0');
    for (size_t i = 0; i < c.size(); ++i) c[i] = char(i & 0xFF);
    return c;
  }();
  return std::string_view(cycle).substr((sender * 131 + seq * 7) & 0xFF, size);
}
// Sender 2, seq 3 and size 10 give "2:3:10:".
std::string header(uint32_t sender, uint32_t seq, size_t size) {
  return std::to_string(sender) + ":" + std::to_string(seq) + ":" + std::to_string(size) + ":";
}
std::string stamped(uint32_t sender, uint32_t seq, size_t size) {
  return header(sender, seq, size).append(pattern(sender, seq, size));
}
// The sender and number of a message that checks.
std::optional<std::pair<uint32_t, uint32_t>> unstamped(std::string_view m) {
  uint32_t field[3];
  const char* p = m.data();
  const char* end = m.data() + m.size();
  for (uint32_t& f : field) {
    auto [next, ec] = std::from_chars(p, end, f);
    // next is compared with end before it is read, so a message that stops after a number is
    // refused. An empty field or a number too large for 32 bits is refused through ec.
    if (ec != std::errc() || next == end || *next != ':') return std::nullopt;
    p = next + 1;
  }
  std::string_view body(p, size_t(end - p));
  // The size is checked first because pattern yields full length only up to kLargest. Comparing
  // the whole views also catches a wrong length: "2:3:10:" followed by nine bytes does not check.
  if (field[2] > kLargest || body != pattern(field[0], field[1], field[2])) return std::nullopt;
  return std::pair{field[0], field[1]};
}

// Accepts one connection and sends every message back, each after a ping,
// on an I/O thread of its own. Given closeAfter, it closes the connection
// once it has read that many messages.
class EchoServer {
 public:
  explicit EchoServer(std::optional<int> closeAfter)
      : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}), closeAfter_(closeAfter) {
    // The accept is pending before the thread starts, so run() has work and does not return at
    // once.
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      ws_.emplace(std::move(sock));
      ws_->async_accept([this](beast::error_code ec) {
        if (ec) return;
        // An empty closeAfter_ does not equal 0, so this closes straight after the handshake only
        // when 0 was given.
        if (closeAfter_ == 0) close();
        read();
      });
    });
    thread_ = std::jthread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    // The acceptor and stream belong to the I/O thread, so the closing is posted there. Pending
    // operations then fail, their handlers return without starting others, and run() runs out of
    // work. If run() has already returned, the posted step does not run and the join returns at
    // once.
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      if (ws_) beast::get_lowest_layer(*ws_).close(ec);
    });
    thread_.join();
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/machine"; }
  std::string Fault() const {
    base::MutexLock l(mu_);
    return fault_;
  }

 private:
  void read() {
    ws_->async_read(in_, [this](beast::error_code ec, size_t) {
      if (ec) return;
      std::string m = beast::buffers_to_string(in_.data());
      in_.clear();
      if (!ws_->got_binary() || !unstamped(m)) {
        base::MutexLock l(mu_);
        fault_ = "a message came changed: " + m.substr(0, 40);
      }
      // Appending to a deque leaves references to its elements valid, so a write in progress on
      // out_.front() is undisturbed.
      out_.push_back(std::move(m));
      // The first test asks whether a count was given, not whether it is nonzero. Given 2, the
      // second message brings it to 0; given 0, it goes to -1 and closing_ stays unset, as the
      // close was already made.
      if (closeAfter_ && --*closeAfter_ == 0) closing_ = true;
      if (!writing_) write();
      // Reading goes on without waiting for the echoes, which queue in out_ meanwhile.
      read();
    });
  }
  void write() {
    if (out_.empty()) {
      writing_ = false;
      // The close waits for an empty queue, so the messages read before it are echoed first.
      if (closing_) close();
      return;
    }
    writing_ = true;
    ws_->async_ping({}, [this](beast::error_code ec) {
      if (ec) return;
      ws_->binary(true);
      ws_->async_write(asio::buffer(out_.front()), [this](beast::error_code ec, size_t) {
        if (ec) return;
        // The write used this string's bytes, so it may go only now that the write has ended.
        out_.pop_front();
        write();
      });
    });
  }
  void close() {
    // Cleared so that a later write() with an empty queue does not start a second close.
    closing_ = false;
    ws_->async_close(websocket::close_code::normal, [](beast::error_code) {});
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<PlainWS> ws_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  // These and the stream, buffer and queue above are used on the I/O thread alone once it runs and
  // need no lock; fault_ is shared with the test's thread and has one.
  bool writing_ = false, closing_ = false;
  std::optional<int> closeAfter_;
  mutable base::Mutex mu_;
  std::string fault_ OVRIN_GUARDED_BY(mu_);
  std::jthread thread_;
};

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

TEST(Ws, ManyThreadsShareOneSocketUntilItEndsInEachWay) {
  // How a round ends: its readers' deadline, their Context, Close or Abort
  // from another thread, or the relay closing the connection.
  enum End { deadline, context, close, abort, relay, ends };
  const char* names[] = {"deadline", "context", "close", "abort", "relay"};
  // Each round seeds its generator with this plus its number, so the seed in a failure's trace
  // brings back the same sizes and waits, though not the same interleaving of threads.
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 40; ++round) {
    // ends is the number of ways, 5, so 40 rounds go through each of them 8 times.
    End end = End(round % ends);
    SCOPED_TRACE(std::string(names[end]) + " round " + std::to_string(round));
    std::mt19937 rng(seed + uint32_t(round));
    EchoServer server(end == relay ? std::optional(int(rng() % 3)) : std::nullopt);
    auto dialled = Socket::Dial(base::Context::Background(), server.URL(), in(5s));
    ASSERT_TRUE(dialled) << dialled.error().Text();
    Socket& sock = **dialled;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The limit applies to each Read anew, so a deadline round ends when a reader has gone 20 ms
    // without a message.
    base::Duration readLimit = end == deadline ? 20ms : 30s;
    {
      // Leaving this block joins the threads, so none of them still uses sock when it is destroyed
      // below.
      std::vector<std::jthread> threads;
      for (uint32_t s = 0; s < 3; ++s) {
        std::vector<size_t> sizes(1 + rng() % 12);
        // About a quarter of the messages may reach nearly 300 KiB, more than the client's write
        // buffer of 263168 bytes; the others stay under 2000. rng is used on this thread alone,
        // and the sizes are copied into the sender.
        for (size_t& n : sizes) n = rng() % 4 == 0 ? rng() % kLargest : rng() % 2000;
        threads.emplace_back([&sock, s, sizes] {
          for (uint32_t seq = 0; seq < sizes.size(); ++seq) {
            // The temporary string lives until the call returns, as SendBinary requires of its
            // data.
            auto r = sock.SendBinary(stamped(s, seq, sizes[seq]), in(30s));
            if (!r) {
              EXPECT_PRED2(startsWith, r.error().Text(), "sending to the relay: ");
              return;
            }
          }
        });
      }
      for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, ctx = ctx] {
          std::map<uint32_t, uint32_t> next;  // each sender's messages come in order
          for (;;) {
            auto m = sock.Read(ctx, in(readLimit));
            if (!m) {
              std::string why = m.error().Text();
              // A reader woken by the other reader's Abort still finds its Context done and
              // reports that, so both must give the same error.
              if (end == context) {
                EXPECT_EQ(why, base::Canceled().Text());
              } else if (end == deadline && why == "no message from the relay in time") {
              } else {
                EXPECT_PRED2(startsWith, why, "reading from the relay: ");
              }
              return;
            }
            auto stamp = unstamped(m->data);
            ASSERT_TRUE(m->binary && stamp) << m->data.substr(0, 40);
            // Two readers share the messages, so gaps are normal and only going back is wrong:
            // after 0 and 3 this reader expects at least 4, while 1 and 2 went to the other.
            EXPECT_GE(stamp->second, next[stamp->first]) << "sender " << stamp->first;
            next[stamp->first] = stamp->second + 1;
          }
        });
      }
      threads.emplace_back([&sock] {
        for (;;) {
          // The loop has no count of its own and runs until the socket ends. A ping that missed
          // its limit would give another text and fail the check below.
          if (auto r = sock.Ping(in(30s)); !r) {
            EXPECT_PRED2(startsWith, r.error().Text(), "pinging the relay: ");
            return;
          }
          std::this_thread::sleep_for(200us);
        }
      });
      // The wait, under 10 ms, is drawn here on the test's thread. The end may thus fall before,
      // amid or after the sends. In deadline and relay rounds this thread does nothing more.
      threads.emplace_back([&, cancel = cancel, wait = std::chrono::microseconds(rng() % 10000)] {
        std::this_thread::sleep_for(wait);
        if (end == context) cancel();
        if (end == close) sock.Close(1000);
        if (end == abort) sock.Abort();
      });
    }
    // However it ended, the socket is done with: what comes later fails at once.
    EXPECT_FALSE(sock.Read(base::Context::Background(), in(60s)));
    EXPECT_FALSE(sock.SendBinary(stamped(9, 0, 10), in(60s)));
    EXPECT_FALSE(sock.Ping(in(60s)));
    sock.Close(1000);
    dialled->reset();
    // The server's thread may still be running here, so Fault takes the lock.
    EXPECT_EQ(server.Fault(), "");
  }
}

}  // namespace
}  // namespace ovrin::terminal::ws
