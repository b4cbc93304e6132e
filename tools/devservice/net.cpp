/*
 * Accepts TCP connections, turns each HTTP request into an Incoming, gets an Answer from the
 * shared Impl and writes it back. A connection runs as a chain of callbacks: header, body,
 * optional fault delay, answer, then either the next header or a lingering close. A request the
 * parser rejects skips the handlers but is still answered and recorded, while a WebSocket upgrade
 * under /relay/ leaves the chain with its socket. Impl's state is touched inside Mutate, so mu is
 * not held while the network or a delay is waited for. Listen has to succeed before Run, and Stop
 * ends the pool for good.
 */
#include "tools/devservice/net.h"

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "tools/devservice/relay.h"

namespace ovrin::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long an idle keep-alive connection is kept open.
constexpr auto kIdle = std::chrono::minutes(5);
// How long a closing connection's peer may go on sending before it is cut.
constexpr auto kLinger = std::chrono::seconds(1);
// The largest request header read.
constexpr size_t kHeaderLimit = 64 * 1024;
// The largest request body read (a picture and then some).
constexpr size_t kBodyLimit = kMaxPicture + (1u << 20);

// Errors of the HTTP parser that mean the peer wrote a request wrongly (not a
// connection that ended or timed out).
bool malformed(beast::error_code ec) {
  using E = http::error;
  // Whatever is not listed, such as a timeout or the end of the stream, makes the callers close
  // without an answer. body_limit is missing because onRead answers it with 413 before it asks
  // here.
  for (E e : {E::header_limit, E::bad_line_ending, E::bad_method, E::bad_target, E::bad_version, E::bad_field,
              E::bad_value, E::bad_content_length, E::bad_transfer_encoding, E::bad_chunk, E::bad_chunk_extension,
              E::bad_obs_fold, E::multiple_content_length})
    if (ec == e) return true;
  return false;
}

// What is wrong with the framing of a request whose header the parser took:
// the parser lets a Content-Length repeated with the same value pass, and a
// Transfer-Encoding that does not end in chunked, which leaves the body's end
// unknown. "" when nothing is.
std::string framingFault(const http::request<http::string_body>& req) {
  // The count finds a repeated header, the comma a list inside a single one: "Content-Length: 5,
  // 5" counts as one field but is refused all the same.
  size_t lengths = req.count(http::field::content_length);
  auto cl = req.find(http::field::content_length);
  if (lengths > 1 || (cl != req.end() && cl->value().find(',') != beast::string_view::npos))
    return "the request has more than one Content-Length";
  auto te = req.find(http::field::transfer_encoding);
  // The whole value is compared, ignoring case: "Chunked" passes, "gzip, chunked" does not.
  if (te != req.end() && !beast::iequals(te->value(), "chunked"))
    return fmt::format("the request's Transfer-Encoding {} is not chunked", base::Quote(std::string(te->value())));
  return "";
}

// One client connection, serving its requests strictly one after another. Each pending operation's
// callback holds a shared_ptr to it, so it lives as long as something is pending and goes away
// once a callback starts nothing new.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket sock, Service::Impl& s) : stream_(std::move(sock)), timer_(stream_.get_executor()), s_(s) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    // When the peer's address cannot be read, the connection counts as not loopback.
    loopback_ = !ec && ep.address().is_loopback();
  }

  void Start() {
    // Moves onto the connection's strand before anything is read. This cannot be done in the
    // constructor, since shared_from_this needs an owning shared_ptr to exist already.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  void readHeader() {
    // A parser reads one message only, so each request gets a new one. buf_ is kept, because it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // This one deadline covers the wait for a request, its header and its body; it is not renewed
    // between them.
    stream_.expires_after(kIdle);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return malformed(ec) ? refuseMalformed(ec) : close();
    // Timing starts once the header is in, so idle time between requests is not logged, but the
    // body's arrival and an injected delay are.
    started_ = std::chrono::steady_clock::now();
    if (std::string why = framingFault(parser_->get()); !why.empty()) return refuseMalformed(why, 400);
    // Such a client may hold its body back until it sees the interim answer, so that goes out
    // before the body is read.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      cont_ = {http::status::continue_, 11};
      http::async_write(stream_, cont_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // Lifts the read deadline; otherwise a long injected delay could use it up and make the
    // answer's write time out.
    stream_.expires_never();
    auto& req = parser_->get();
    Incoming in;
    in.method = std::string(req.method_string());
    std::string_view target = req.target();
    // "/pair?code=A" becomes path "/pair" and query "code=A"; without a "?" the whole target is
    // the path.
    size_t q = target.find('?');
    in.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) in.query = std::string(target.substr(q + 1));
    for (auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    in.loopback = loopback_;
    // Over 11 MiB (kMaxPicture plus 1 MiB) the rest of the body stays unread and would be taken
    // for the next request, so the connection must not be reused. This is logged but is not a
    // violation.
    if (ec == http::error::body_limit) {
      keepAlive_ = false;
      Answer a = Message(413, "the body is too large");
      s_.Mutate([&]() OVRIN_REQUIRES(s_.mu) { s_.logRequestLocked(in, a.status); });
      return respond(in, std::move(a));
    }
    if (ec) return malformed(ec) ? refuseMalformed(ec) : close();
    // The relay takes over the socket and the request, and this object ends here. As this comes
    // before the fault lookup, injected faults do not affect relay connections.
    if (beast::websocket::is_upgrade(req) && base::StartsWith(in.path, "/relay/")) {
      return s_.relay->Accept(stream_.release_socket(), std::move(req));
    }
    in.body = std::move(req.body());
    keepAlive_ = req.keep_alive();

    // Taking the fault counts it, so it is looked up once here and passed on to serve. The delay
    // then runs on a timer without mu, and other requests go on meanwhile.
    std::optional<Fault> fault = s_.Mutate([&]() OVRIN_REQUIRES(s_.mu) { return s_.takeFaultLocked(in); });
    if (fault && fault->delay.count() > 0) {
      timer_.expires_after(fault->delay);
      timer_.async_wait([self = shared_from_this(), in = std::move(in), fault](beast::error_code ec) mutable {
        if (ec) return self->close();
        self->serve(std::move(in), fault);
      });
      return;
    }
    serve(std::move(in), fault);
  }

  // A fault that drops wins over one with a status, and either keeps the handlers from running. A
  // fault with only a delay ends up in the normal handling.
  void serve(Incoming in, const std::optional<Fault>& fault) {
    if (fault && fault->drop) {
      s_.Mutate([&]() OVRIN_REQUIRES(s_.mu) { s_.logRequestLocked(in, 0); });
      logLine(in, 0);
      return close();
    }
    Answer a;
    if (fault && fault->status != 0) {
      a = Answer{fault->status, fault->body.empty() ? std::string(R"({"message":"injected fault"})") : fault->body};
      s_.Mutate([&]() OVRIN_REQUIRES(s_.mu) {
        // Lets the task's later batches skip the numbers of the batch refused here.
        if (a.status == 422) s_.noteRefusedProgressLocked(in);
        s_.logRequestLocked(in, a.status);
      });
    } else {
      // Handling and logging share one Mutate, so no other request comes between them. An
      // exception caught here still gets the client an answer; uncaught, it would end up in the
      // pool thread's loop and leave the connection unanswered.
      try {
        a = s_.Mutate([&]() OVRIN_REQUIRES(s_.mu) {
          Answer r = s_.handleLocked(in);
          s_.logRequestLocked(in, r.status);
          return r;
        });
      } catch (const std::exception& e) {
        base::Logf("devservice: {} {} failed: {}", in.method, in.path, e.what());
        a = Message(500, "the service failed on this request");
      }
    }
    respond(in, std::move(a));
  }

  // The answer is kept in res_ because the asynchronous write needs it until its callback runs.
  void respond(const Incoming& in, Answer a) {
    logLine(in, a.status);
    res_ = {};
    res_.version(11);
    res_.result(unsigned(a.status));
    res_.set(http::field::server, "ovrin-devservice");
    // set replaces a field of the same name, so of two headers with one name only the last is
    // sent.
    for (auto& [k, v] : a.headers) res_.set(k, v);
    // These statuses carry no body, and prepare_payload throws if one is set with them.
    if (a.status != 204 && a.status != 304 && !(a.status >= 100 && a.status < 200)) {
      res_.set(http::field::content_type, a.contentType);
      res_.body() = std::move(a.body);
    }
    res_.keep_alive(keepAlive_);
    // Must follow the body and the status, from which it works out Content-Length.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (!self->keepAlive_) return self->linger();
      self->readHeader();
    });
  }

  // Called after Mutate has returned, so a slow sink does not hold mu. Several pool threads may
  // call the sink at once. A line looks like "GET /app/tasks 200 0.4ms".
  void logLine(const Incoming& in, int status) {
    if (!s_.opt.log) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    std::string query = in.query.empty() ? "" : "?" + RedactKey(in.query);
    s_.opt.log(fmt::format("{} {}{} {} {:.1f}ms", in.method, in.path, base::Clip(query, 200),
                           status == 0 ? "dropped" : std::to_string(status), ms));
  }

  // A request that is not HTTP as it must be written: answered, recorded as a
  // violation, and the connection closed, since nothing after it on the
  // connection can be read for sure.
  void refuseMalformed(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuseMalformed("the request's header is longer than 64 KiB", 431);
    const auto& req = parser_->get();
    // The parser fails on whichever of the two headers comes second. Finding the other one already
    // in the request tells this clash from a single bad value.
    bool te = req.count(http::field::transfer_encoding) > 0, cl = req.count(http::field::content_length) > 0;
    std::string why;
    if (ec == http::error::multiple_content_length) {
      why = "the request has two Content-Length headers that disagree";
    } else if ((ec == http::error::bad_content_length && te) || (ec == http::error::bad_transfer_encoding && cl)) {
      why = "the request has a Content-Length and a Transfer-Encoding";
    } else if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
      why = "a chunk of the request's body is not framed properly";
    } else {
      why = "the request is not valid HTTP: " + ec.message();
    }
    refuseMalformed(why, 400);
  }

  void refuseMalformed(const std::string& why, int status) {
    Incoming in;
    // The parser may have failed before the request line was complete, so method and path can be
    // empty. The query is left out of the record.
    const auto& req = parser_->get();
    in.method = std::string(req.method_string());
    std::string_view target = req.target();
    in.path = std::string(target.substr(0, target.find('?')));
    in.loopback = loopback_;
    s_.Mutate([&]() OVRIN_REQUIRES(s_.mu) {
      s_.violateLocked(in, why);
      s_.logRequestLocked(in, status);
    });
    keepAlive_ = false;
    respond(in, Message(status, why));
  }

  // Ends the connection after the last answer: stops sending, then reads and
  // drops what the peer still sends (for a second at most), so that closing
  // with unread data does not reset the connection before the answer is read.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once and not renewed by drain, so a peer that keeps sending cannot stretch the second.
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      // The peer's end of stream and the expired deadline both arrive as an error and end the
      // loop.
      if (ec) return self->close();
      self->drain();
    });
  }

  // Errors are ignored, as the peer may be gone already. No new operation is started, so the
  // object goes with its last callback.
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Must stay declared before timer_, which is constructed with this stream's executor.
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  Service::Impl& s_;
  bool loopback_ = false;
  bool keepAlive_ = true;
  beast::flat_buffer buf_;
  std::array<char, 4096> scratch_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> cont_;
  http::response<http::string_body> res_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

// What the pool's threads share. Its callbacks hold plain pointers to it, so the threads must be
// joined before it is destroyed.
struct Net::State {
  explicit State(Service::Impl& s)
      : s(s), work(asio::make_work_guard(ioc)), acceptor(asio::make_strand(ioc)), retry(acceptor.get_executor()) {}
  Service::Impl& s;
  // Declared before the acceptor and the timer so that it outlives them when State is destroyed.
  asio::io_context ioc;
  // Keeps run() from returning while there is nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::string url;
  std::vector<std::jthread> threads;
  bool stopped = false;

  // Keeps one accept pending and renews it after each connection. A cancelled accept ends the
  // loop; other errors wait 50 ms, so that a lasting failure does not spin.
  void accept() {
    // The new socket gets a strand of its own, which keeps a connection's callbacks from running
    // at the same time on two threads.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Conn>(std::move(sock), s)->Start();
      accept();
    });
  }
};

Net::Net(Service::Impl& s) : st_(std::make_unique<State>(s)) {}

Net::~Net() { Stop(); }

base::Result<void> Net::Listen(const std::string& address) {
  // The last colon splits, so "[::1]:8377" gives "[::1]" and "8377"; the brackets are then removed
  // for the resolver.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail(fmt::format("{} is not host:port", base::Quote(address)));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":8377" listens on loopback only, not on all interfaces.
  if (host.empty()) host = "127.0.0.1";
  beast::error_code ec;
  tcp::resolver resolver(st_->ioc);
  // numeric_service accepts port numbers only, not service names such as "http".
  auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || found.empty())
    return base::Fail(fmt::format("{} cannot be resolved: {}", base::Quote(address), ec.message()));
  tcp::endpoint ep = found.begin()->endpoint();
  auto& a = st_->acceptor;
  if (a.open(ep.protocol(), ec); ec) return base::Fail("listen: " + ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) return base::Fail(fmt::format("listen on {}: {}", address, ec.message()));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return base::Fail("listen: " + ec.message());
  // Asks the socket for its address, since with port 0 the system has chosen the port. An IPv6
  // address gets its brackets back for the URL.
  tcp::endpoint bound = a.local_endpoint(ec);
  std::string h = bound.address().to_string();
  if (bound.address().is_v6()) h = "[" + h + "]";
  st_->url = fmt::format("http://{}:{}", h, bound.port());
  return base::Ok();
}

std::string Net::URL() const { return st_->url; }

void Net::Run(int threads) {
  // Posted to the acceptor's strand, where its later callbacks run too; it waits in the queue
  // until the first thread starts.
  asio::post(st_->acceptor.get_executor(), [st = st_.get()] { st->accept(); });
  for (int i = 0; i < threads; ++i) {
    st_->threads.emplace_back([st = st_.get()] {
      // An exception from a callback leaves run(), so the thread logs it and enters run() again. A
      // normal return means the context was stopped.
      for (;;) {
        try {
          st->ioc.run();
          return;
        } catch (const std::exception& e) {
          base::Logf("devservice: {}", e.what());
        }
      }
    });
  }
}

void Net::Stop() {
  // The destructor calls Stop as well; the second call does nothing.
  if (st_->stopped) return;
  st_->stopped = true;
  // Has to come before the join: the work guard would otherwise keep run() going and the join
  // would never end. For the same reason Stop must not be called from a pool thread, which would
  // have to join itself.
  st_->ioc.stop();
  st_->threads.clear();  // joins
  // Whatever is still pending (connections, delays) goes with the io_context.
}

}  // namespace ovrin::devservice
