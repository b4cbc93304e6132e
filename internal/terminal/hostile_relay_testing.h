// A relay that is not on the machine's side, for tests: it greets the
// machine socket as the service's relay does, then sends whatever open
// requests it was given, as fast as the socket takes them, and greets every
// stream socket and holds it. A test points the runner at it by answering
// its POST /relay with this relay's address (a fault of the development
// service).
//
//   HostileRelay relay(std::vector<std::string>(1000, R"({"type":"open","stream":"s","terminal":"t"})"));
//   svc.InjectFault({.method = "POST", .path = "/relay", .count = 1, .status = 200, .body = relay.Answer()});
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/mutex.h"

namespace ovrin::terminal::testing {

class HostileRelay {
 public:
  explicit HostileRelay(std::vector<std::string> opens)
      : opens_(std::move(opens)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accepting_ = std::jthread([this] { accept(); });
  }
  ~HostileRelay() { Stop(); }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // The service's answer to POST /relay that sends the runner here.
  std::string Answer() const { return R"({"data":{"url":")" + URL() + R"(","ticket":"hostile-ticket"}})"; }
  // Machine sockets greeted so far, open requests sent on them, and stream
  // sockets greeted.
  int Machines() const { return machines_; }
  int Sent() const { return sent_; }
  int Streams() const { return streams_; }

  // Shuts every socket (the runner's reads end) and waits for the threads.
  void Stop() {
    if (stopped_.exchange(true)) return;
    {
      base::MutexLock l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    std::vector<std::jthread> all;
    {
      base::MutexLock l(mu_);
      all.swap(serving_);
    }
    for (auto& t : all) t.join();
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using WS = boost::beast::websocket::stream<tcp::socket>;

  void accept() {
    for (;;) {
      boost::beast::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec || stopped_) return;
      base::MutexLock l(mu_);
      open_.push_back(sock.native_handle());
      serving_.emplace_back(
          [this, s = std::make_shared<tcp::socket>(std::move(sock))]() mutable { serve(std::move(*s)); });
    }
  }

  void serve(tcp::socket sock) {
    int fd = sock.native_handle();
    WS ws(std::move(sock));
    talk(ws);
    // Let go of the socket where Stop cannot meet its number again.
    base::MutexLock l(mu_);
    std::erase(open_, fd);
    boost::beast::error_code ec;
    ws.next_layer().close(ec);
  }

  void talk(WS& ws) {
    boost::beast::error_code ec;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    ws.accept(req, ec);
    if (ec) return;
    buf.clear();
    ws.read(buf, ec);  // the greeting: a ticket or a stream's name
    if (ec) return;
    ws.text(true);
    ws.write(boost::asio::buffer(std::string("{}")), ec);
    if (ec) return;
    if (req.target() == "/machine") {
      ++machines_;
      for (auto& open : opens_) {
        ws.write(boost::asio::buffer(open), ec);
        if (ec) return;
        ++sent_;
      }
    } else {
      ++streams_;
    }
    // Held until the runner lets go, or the relay stops.
    while (!ec) {
      buf.clear();
      ws.read(buf, ec);
    }
  }

  std::vector<std::string> opens_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> machines_{0}, sent_{0}, streams_{0};
  base::Mutex mu_;
  std::vector<int> open_ OVRIN_GUARDED_BY(mu_);              // the sockets served, shut when the relay stops
  std::vector<std::jthread> serving_ OVRIN_GUARDED_BY(mu_);  // one per connection
  std::jthread accepting_;
};

}  // namespace ovrin::terminal::testing
