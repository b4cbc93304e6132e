/*
 * Runs http::Do against a small server living in the test process, and checks the escaping and
 * status phrases directly. A test gives the server a handler; the server's own thread accepts a
 * connection, reads the request, counts it and calls the handler, while the test thread sends
 * requests and inspects the results. The two threads share the stop signal and the request
 * counter. Because connections are served one after another, a handler that waits also holds up
 * the requests behind it. Destroying the server raises the signal, which releases a waiting
 * handler before the thread is joined.
 */
#include "internal/base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::base::http {
namespace {

using namespace std::chrono_literals;

// A tiny HTTP server on 127.0.0.1 (or a unix socket): one connection at a
// time, the request read whole, then handed to the handler, which writes the
// answer to the connection. Handlers that wait use `stop`, which the
// destructor closes.
class Server {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };
  using Handler = std::function<void(int fd, const Request& req, const Signal& stop)>;

  // The socket is bound and listening before the constructor returns, so a test can connect at
  // once; the connection waits in the backlog until the thread accepts it.
  explicit Server(Handler handler, const std::string& unixPath = "") : handler_(std::move(handler)) {
    if (unixPath.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // The port in addr was left at zero, so the kernel chose a free one at bind. Reading it back
      // is what lets URL name it, and tests running side by side do not collide.
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unixPath.c_str());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(::listen(fd_, 16), 0);
    // Started last, because serve uses fd_ from its first pass on.
    thread_ = std::jthread([this] { serve(); });
  }
  // The order matters: the signal ends the loop and any waiting handler, the join waits for that,
  // and only then is fd_ closed. Closing it earlier would leave the thread polling a descriptor
  // number that may already belong to something else.
  ~Server() {
    stop_.Close();
    thread_.join();
    ::close(fd_);
  }
  // Of use only for a TCP server; with a unix socket port_ stays 0.
  std::string URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int requests() const { return requests_; }

  static void Reply(int fd, const std::string& text) { proc::WriteAll(fd, text); }
  // Each header line in extra must bring its own "\r\n", as in "X-Seen: yes\r\n", because the
  // format adds only the blank line that ends the head.
  static std::string Answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extra = "") {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, reason,
                       body.size(), extra, body);
  }

 private:
  void serve() {
    for (;;) {
      if (stop_.IsClosed()) return;
      pollfd pending{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again when no client comes; a plain blocking
      // accept would keep the destructor waiting in join.
      if (::poll(&pending, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Request req;
      if (readRequest(conn, req)) {
        // Counted before the handler answers, so a test that holds its response already sees its
        // own request in the count. Requests that break off early are not counted.
        ++requests_;
        handler_(conn, req, stop_);
      }
      ::shutdown(conn, SHUT_WR);
      ::close(conn);
    }
  }
  bool readRequest(int conn, Request& req) {
    std::string data;
    char buf[65536];
    size_t headEnd;
    // Searches all the data again after each read, since the blank line may be split between two
    // reads.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = proc::ReadFd(conn, buf, sizeof buf, stop_);
      if (n <= 0) return false;
      data.append(buf, size_t(n));
    }
    req.head = data.substr(0, headEnd);
    // The last read may have gone past the head; those bytes are the start of the body and must
    // not be lost.
    req.body = data.substr(headEnd + 4);
    size_t want = 0;
    for (auto& line : Split(req.head, '\n')) {
      // 15 is the length of "content-length:". The split leaves a "\r" at the end of the line, but
      // stoul skips the leading space and stops at the first non-digit, so " 7\r" gives 7.
      if (StartsWith(ToLowerASCII(line), "content-length:")) want = std::stoul(line.substr(15));
    }
    while (req.body.size() < want) {
      ssize_t n = proc::ReadFd(conn, buf, sizeof buf, stop_);
      if (n <= 0) return false;
      req.body.append(buf, size_t(n));
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> requests_{0};
  Signal stop_;
  std::jthread thread_;
};

TEST(Http, StatusHeadersAndBody) {
  Server srv([](int fd, const Server::Request& req, const Signal&) {
    if (StartsWith(req.head, "POST /echo ")) {
      // The "json:" prefix in the answer shows that the request header reached the server.
      bool typed = req.head.find("\r\nContent-Type: application/json") != std::string::npos;
      Server::Reply(fd, Server::Answer(201, "Made", (typed ? "json:" : "") + req.body, "X-Seen: yes\r\n"));
    } else if (StartsWith(req.head, "GET /teapot ")) {
      // 599 has no standard phrase, so here the server's own words must come through.
      Server::Reply(fd, Server::Answer(599, "Odd Reason", "strange"));
    } else {
      Server::Reply(fd, Server::Answer(502, "Whatever", "down"));
    }
  });
  Request post{.method = "POST",
               .url = srv.URL("/echo"),
               .headers = {{"Content-Type", "application/json"}},
               .body = R"({"a":1})"};
  auto resp = Do(Context::Background(), post);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->StatusLine(), "201 Created");  // the standard phrase wins
  EXPECT_EQ(resp->body, R"(json:{"a":1})");
  EXPECT_EQ(resp->Header("x-seen"), "yes");
  EXPECT_EQ(resp->Header("missing"), "");
  EXPECT_FALSE(resp->cut);

  auto bad = Do(Context::Background(), {.url = srv.URL("/down")});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->StatusLine(), "502 Bad Gateway");
  EXPECT_EQ(bad->body, "down");
  auto odd = Do(Context::Background(), {.url = srv.URL("/teapot")});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->StatusLine(), "599 Odd Reason");

  // POST without a body sends an empty one; other methods go as given.
  auto empty = Do(Context::Background(), {.method = "POST", .url = srv.URL("/echo")});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "");
}

TEST(Http, BodyCapNoRedirectsAndTransportErrors) {
  // One MiB more than the default maxBody of 8 MiB, so the answer has to be cut.
  const std::string big(9u << 20, 'b');
  Server srv([&](int fd, const Server::Request& req, const Signal&) {
    if (StartsWith(req.head, "GET /big ")) {
      Server::Reply(fd, Server::Answer(200, "OK", big));
    } else if (StartsWith(req.head, "GET /exact ")) {
      Server::Reply(fd, Server::Answer(200, "OK", std::string(1000, 'e')));
    } else {
      Server::Reply(fd, Server::Answer(302, "Found", "", "Location: /big\r\n"));
    }
  });
  auto resp = Do(Context::Background(), {.url = srv.URL("/big")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->cut);
  EXPECT_EQ(resp->body.size(), 8u << 20);

  // The boundary case: a body of exactly maxBody bytes is complete and must not be marked as cut.
  auto exact = Do(Context::Background(), {.url = srv.URL("/exact"), .maxBody = 1000});
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->cut);
  EXPECT_EQ(exact->body.size(), 1000u);

  // A followed redirect would raise the count by two; exactly one more request shows that the 302
  // itself came back.
  int before = srv.requests();
  auto moved = Do(Context::Background(), {.url = srv.URL("/old")});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->Header("Location"), "/big");
  EXPECT_EQ(srv.requests(), before + 1);

  // Nothing listens on a port that was just closed.
  int port;
  {
    Server gone([](int, const Server::Request&, const Signal&) {});
    port = std::stoi(gone.URL("").substr(17));
  }
  auto refused = Do(Context::Background(), {.method = "POST", .url = fmt::format("http://127.0.0.1:{}/x", port)});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::StartsWith(fmt::format("Post \"http://127.0.0.1:{}/x\": ", port)));
}

TEST(Http, CancellationAndTimeLimit) {
  Server srv([](int fd, const Server::Request&, const Signal& stop) {
    // The first request keeps the only server thread here, so the later ones connect to the
    // backlog and are never read. The destructor's signal ends the wait, so the test does not last
    // 30 seconds.
    stop.Wait(30s);  // never answers while the test runs
    Server::Reply(fd, Server::Answer(200, "OK", "late"));
  });

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The delay lets the request get under way first, so this covers cancellation in flight; the 60
  // s limit below is too long to be what ends it.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto started = Clock::now();
  auto resp = Do(ctx, {.url = srv.URL("/slow"), .timeout = 60s});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), Canceled())) << resp.error().Text();
  EXPECT_EQ(resp.error().Text(), "Get \"" + srv.URL("/slow") + "\": context canceled");
  EXPECT_LT(Clock::now() - started, 2s);

  // Already cancelled: fails at once without a request.
  auto again = Do(ctx, {.url = srv.URL("/slow")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), Canceled()));

  started = Clock::now();
  auto timed = Do(Context::Background(), {.url = srv.URL("/slow"), .timeout = 100ms});
  ASSERT_FALSE(timed);
  // The request's own time limit must stay distinguishable from a cancellation by the caller.
  EXPECT_FALSE(Is(timed.error(), Canceled()));
  EXPECT_THAT(timed.error().Text(), ::testing::HasSubstr("Client.Timeout exceeded"));
  EXPECT_LT(Clock::now() - started, 5s);

  // A context deadline ends the request with the context's error.
  auto [limited, stop] = WithTimeout(Context::Background(), 100ms);
  // With 60 s for the request itself, only the context's 100 ms can end it in time.
  auto deadline = Do(limited, {.url = srv.URL("/slow"), .timeout = 60s});
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(Is(deadline.error(), DeadlineExceeded())) << deadline.error().Text();
}

TEST(Http, UnixSocket) {
  test::TempDir dir("http-test-");
  const std::string sock = dir / "token.sock";
  {
    // Answers with the request line, the text before the first "\r", so the test can see that path
    // and query survive when the connection goes to the socket.
    Server srv([](int fd, const Server::Request& req,
                  const Signal&) { Server::Reply(fd, Server::Answer(200, "OK", Split(req.head, '\r')[0])); },
               sock);
    auto resp = Do(Context::Background(), {.url = "http://localhost/token?x=1", .unixSocket = sock});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, "GET /token?x=1 HTTP/1.1");
  }
  auto missing = Do(Context::Background(), {.url = "http://localhost/token", .unixSocket = dir / "none.sock"});
  EXPECT_FALSE(missing);
}

TEST(Http, Escaping) {
  // "é" is two bytes in UTF-8 and so gives two escapes in both forms.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b&c=d/é"), "a%20b&c=d%2F%C3%A9");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace ovrin::base::http
