/*
 * Runs PostToSocket against a real unix socket in a temporary directory and checks the request it
 * sends, the answers it takes or rejects, and how it ends early. A test that needs a server
 * creates a Peer, which is listening by the time its constructor returns and serves one connection
 * on its own thread; the test then posts from the main thread and compares the result. The two
 * threads share the recorded request under a mutex. The fixture supplies the socket path and a
 * small body limit, so that short literals can exceed it.
 */
#include "internal/githubcred/socket_post.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::githubcred {
namespace {

using namespace std::chrono_literals;

// A peer on a unix socket that takes one request and writes the given answer
// (byte by byte when split, so that every read ends somewhere else), then
// closes the connection, or with hold keeps it open until the peer ends.
class Peer {
 public:
  Peer(const std::string& path, std::string answer, bool split = false, bool hold = false) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Binding fails when the path already exists, so a test that starts several peers on one path
    // unlinks it in between.
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    // The thread starts once the socket listens: a client that connects before accept runs waits
    // in the backlog instead of being refused.
    thread_ = std::jthread([this, answer = std::move(answer), split, hold] { serve(answer, split, hold); });
  }
  ~Peer() {
    // The signal comes first so that a held connection ends at once, and the join comes before the
    // close because the thread still uses listen_.
    end_.Close();
    thread_.join();
    ::close(listen_);
  }
  std::string Request() {
    base::MutexLock l(mu_);
    return request_;
  }

 private:
  void serve(const std::string& answer, bool split, bool hold) {
    pollfd p{listen_, POLLIN, 0};
    // If no client connects, the thread gives up after five seconds, so the join in the destructor
    // cannot hang.
    if (::poll(&p, 1, 5000) != 1) return;
    int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The request is complete once Content-Length bytes follow the blank line; 16 is the
        // length of the header name with its colon and space, and stoul stops at the carriage
        // return. With a 29-byte body the loop ends at end + 4 + 29 bytes.
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && got.size() >= end + 4 + std::stoul(got.substr(cl + 16))) break;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    {
      // Recorded before the answer goes out, so a test that has received an answer finds the whole
      // request here.
      base::MutexLock l(mu_);
      request_ = got;
    }
    if (split) {
      for (char ch : answer) {
        // The client may hang up before the answer is through, for example at its body limit;
        // without MSG_NOSIGNAL the SIGPIPE would end the test process.
        if (::send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(50us);
      }
    } else {
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    // Wakes when the destructor closes end_, or after five seconds at the latest.
    if (hold) end_.Wait(5s);
    ::close(c);
  }

  int listen_ = -1;
  base::Signal end_;
  base::Mutex mu_;
  std::string request_ OVRIN_GUARDED_BY(mu_);
  std::jthread thread_;
};

class SocketPostTest : public testing::Test {
 protected:
  SocketPost post(size_t maxBody = 16) {
    return SocketPost{.socketPath = path, .body = R"({"repository":"acme/widgets"})", .maxBody = maxBody};
  }

  // tmp must stay the first member, since dir and path are built from it in declaration order.
  test::TempDir tmp{"sockpost-"};
  const std::string dir = tmp.path, path = dir + "/peer.sock";
};

TEST_F(SocketPostTest, SendsOneClosingPost) {
  Peer peer(path, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  SocketPost p = post();
  p.timeout = base::kForever;
  auto r = PostToSocket(base::Context::Background(), p);
  ASSERT_TRUE(r) << r.error().Text();
  // The text is compared whole, so header order and spelling count too; 29 is the size of the JSON
  // body.
  EXPECT_EQ(peer.Request(),
            "POST /token HTTP/1.1\r\nHost: unix\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
            "Connection: close\r\n\r\n{\"repository\":\"acme/widgets\"}");
}

TEST_F(SocketPostTest, ReadsEachFramingWhereverTheReadsEnd) {
  struct Case {
    std::string name, answer;
    std::string status;  // the status line read; empty: the answer is unreadable
    std::string body;
    // Set when the body exceeds maxBody: of the 20 bytes 0 to j, the first 16 are kept, up to f.
    bool cut = false;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // In the first chunked case the extension after 5, the space after 6 and the trailer are all
  // ignored, leaving "hello world". In the second, a and A are both hexadecimal for 10, so 20
  // bytes arrive and 16 stay.
  const Case cases[] = {
      {"length", ok + "Content-Type: text/plain\r\ncontent-length:  5 \r\n\r\nhello", "200 OK", "hello"},
      {"length, same twice", ok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nhi", "200 OK", "hi"},
      {"length, more than read", ok + "Content-Length: 20\r\n\r\n0123456789abcdefghij", "200 OK", "0123456789abcdef",
       true},
      {"chunked", ok + "Transfer-Encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\n6 \r\n world\r\n0\r\nEnd: 1\r\n\r\n",
       "200 OK", "hello world"},
      {"chunked, more than read",
       ok + "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", "200 OK",
       "0123456789abcdef", true},
      {"to the end", ok + "X: y\r\n\r\nuntil closed", "200 OK", "until closed"},
      {"to the end, more than read", ok + "\r\n0123456789abcdefghij", "200 OK", "0123456789abcdef", true},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nA: b\r\n\r\n" + ok + "Content-Length: 1\r\n\r\nx",
       "200 OK", "x"},
      {"no content", "HTTP/1.1 204\r\nContent-Length: 9\r\n\r\n", "204 No Content", ""},
      {"standard reason", "HTTP/1.0 403 Nope\r\nContent-Length: 0\r\n\r\n", "403 Forbidden", ""},
      {"own reason", "HTTP/1.1 599 Very Odd\r\nContent-Length: 0\r\n\r\n", "599 Very Odd", ""},
      {"no reason", "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n", "599", ""},
      {"closed before answering", "", "", ""},
      {"not http", "secret\r\n\r\n", "", ""},
      {"http/2", "HTTP/2 200 OK\r\nContent-Length: 6\r\n\r\nsecret", "", ""},
      {"short status", "HTTP/1.1 20 OK\r\n\r\nsecret", "", ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 6\n\nsecret", "", ""},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\nsecret", "", ""},
      {"header without colon", ok + "secret\r\n\r\n", "", ""},
      {"folded header", ok + "A: b\r\n c\r\nContent-Length: 6\r\n\r\nsecret", "", ""},
      {"bad length", ok + "Content-Length: 6x\r\n\r\nsecret", "", ""},
      {"two lengths", ok + "Content-Length: 6\r\nContent-Length: 7\r\n\r\nsecret", "", ""},
      {"length and chunked", ok + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecret\r\n0\r\n\r\n", "",
       ""},
      {"other coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n6\r\nsecret\r\n0\r\n\r\n", "", ""},
      {"body cut short", ok + "Content-Length: 9\r\n\r\nsecret", "", ""},
      {"bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n6g\r\nsecret\r\n0\r\n\r\n", "", ""},
      {"chunk longer than said", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nsecret\r\n0\r\n\r\n", "", ""},
      {"no last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n6\r\nsecret\r\n", "", ""},
      {"head over the limit", ok + "A: " + std::string(200, 's') + "\r\n\r\n", "", ""},
  };
  for (const Case& c : cases) {
    // Split answers put a read boundary after potentially every byte, even inside a line ending or
    // a chunk size.
    for (bool split : {false, true}) {
      SCOPED_TRACE(c.name + (split ? ", split" : ""));
      Peer peer(path, c.answer, split);
      SocketPost p = post();
      // Leaves room for the heads of the readable cases, while the last case sends one of 224
      // bytes.
      p.maxHeader = 160;
      auto r = PostToSocket(base::Context::Background(), p);
      if (c.status.empty()) {
        ASSERT_FALSE(r);
        // Matching the exact text also proves that nothing the peer sent, such as "secret", gets
        // into the error.
        EXPECT_EQ(r.error().Text(), kUnreadableAnswer);
      } else {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->StatusLine(), c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->cut, c.cut);
      }
      ::unlink(path.c_str());
    }
  }
}

TEST_F(SocketPostTest, EndsWithTheTimeLimitOrTheContext) {
  // Promises nine bytes and sends six, so the answer stays incomplete for as long as the peer
  // holds the connection open.
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsecret";
  {
    Peer peer(path, partial, false, true);
    SocketPost p = post();
    // Far shorter than the peer's five-second hold, so the client's own limit has to end the call.
    p.timeout = 100ms;
    auto r = PostToSocket(base::Context::Background(), p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded())) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("secret"), std::string::npos);
  }
  ::unlink(path.c_str());
  {
    Peer peer(path, partial, false, true);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = base::Clock::now();
    auto r = PostToSocket(ctx, post());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Text();
    // Below the five seconds after which the peer would close, so the cancellation must have ended
    // the call.
    EXPECT_LT(base::Clock::now() - start, 3s);
  }
}

TEST_F(SocketPostTest, NamesTheSocketItCannotReach) {
  // No peer was started, so the socket file does not exist and connect reports ENOENT.
  auto r = PostToSocket(base::Context::Background(), post());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bridge \"" + path + "\": connect: No such file or directory");
}

}  // namespace
}  // namespace ovrin::githubcred
