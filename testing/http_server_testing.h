// A raw HTTP server for the tests of an HTTP client (the service's API
// client, the update check): one thread on 127.0.0.1 that reads each
// request, records it, and writes back whatever bytes the test's handler
// returns (a proper answer, a broken one, or nothing at all), then closes
// the connection.
//
//   test::HttpServer srv([](const test::Seen& req) { return test::Answer(200, R"({"version":"1.3.0"})"); });
//   auto feed = readFeed(ctx, srv.URL() + "/feed.json", "1.2.0");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/http.h"
#include "internal/base/platform.h"
#include "internal/base/text.h"

namespace ovrin::test {

struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string Header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (base::EqualFoldASCII(k, name)) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (base::EqualFoldASCII(k, name)) return true;
    }
    return false;
  }
};

struct Reply {
  std::string raw;    // written as it is
  bool hang = false;  // then keep the connection open without a word until the server stops
};

// A complete answer with a body, closing the connection.
inline Reply Answer(int status, const std::string& body = "", const std::string& extra = "") {
  std::string reason(base::http::StatusText(status));
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra;
  if (status != 204 && status != 304) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n";
  if (status != 204 && status != 304) raw += body;
  return Reply{raw};
}

class HttpServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  explicit HttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ovrin::base::platform::Socket(AF_INET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("HTTP test server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }

  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> Requests() const {
    base::MutexLock l(mu_);
    return seen_;
  }

 private:
  // Waits until fd is ready for events or the server stops.
  bool ready(int fd, short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, 10);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void serve() {
    while (ready(fd_, POLLIN)) {
      int c = ovrin::base::platform::Accept(fd_);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string in;
    size_t headEnd = std::string::npos;
    char buf[65536];
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!ready(c, POLLIN)) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    Seen s;
    auto lines = base::Split(std::string_view(in).substr(0, headEnd), '\n');
    for (size_t i = 0; i < lines.size(); i++) {
      std::string line(base::TrimRight(lines[i], "\r"));
      if (i == 0) {
        auto parts = base::Split(line, ' ');
        if (parts.size() >= 2) {
          s.method = parts[0];
          s.target = parts[1];
        }
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      s.headers.emplace_back(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    size_t want = s.Has("Content-Length") ? std::stoul(s.Header("Content-Length")) : 0;
    s.body = in.substr(headEnd + 4);
    while (s.body.size() < want) {
      if (!ready(c, POLLIN)) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      s.body.append(buf, size_t(n));
    }
    {
      base::MutexLock l(mu_);
      seen_.push_back(s);
    }
    Reply r = handler_(s);
    size_t off = 0;
    while (off < r.raw.size()) {
      if (!ready(c, POLLOUT)) return;
      ssize_t n = ovrin::base::platform::Send(c, r.raw.data() + off, r.raw.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
    if (r.hang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable base::Mutex mu_;
  std::vector<Seen> seen_ OVRIN_GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace ovrin::test
