#include "internal/githubcred/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <list>
#include <map>
#include <thread>
#include <variant>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/githubcred/repo.h"

namespace ovrin::githubcred {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using local = asio::local::stream_protocol;
using json = nlohmann::json;

namespace {

// One answer of the server, built on a request's thread and written on the
// I/O thread.
struct Answer {
  int status = 200;
  std::string body;  // error answers: the message; 200: the JSON object
  bool json = false;
};

Answer plain(int status, std::string_view message) { return {status, std::string(message) + "\n", false}; }

}  // namespace

class Session;

struct Server::Impl {
  Options opts;
  std::string socketPath;
  std::string ownedDir;
  Minter mint;
  OnMint onMint;
  // Every request's context: the task's, also cancelled by Close at its limit.
  base::Context requests = base::Context::Background();
  base::CancelFunc cancelRequests;

  base::Mutex mu;
  std::map<std::string, Token> cache OVRIN_GUARDED_BY(mu);

  // Asio objects are touched only on the I/O thread once it runs; other
  // threads post work to it.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  local::acceptor acceptor{io};
  std::list<std::weak_ptr<Session>> sessions;  // I/O thread
  bool shuttingDown = false;                   // I/O thread
  base::WaitGroup active;                      // requests read and not yet answered
  base::Threads handlers;                      // one thread per request being answered
  std::jthread ioThread;

  base::Mutex closeMu;
  bool closed OVRIN_GUARDED_BY(closeMu) = false;

  void accept();
  // The answer to a request body when it is known at once (a bad request, a
  // repository refused, a token in the cache), else the repository to mint for.
  std::variant<Answer, std::string> readRequest(const std::string& body);
  // The answer after minting for repository (owner/repo as accepted).
  Answer mintAnswer(const base::Context& ctx, const std::string& repository);
  std::optional<std::string> cached(const std::string& repository);
  void removeFiles();
};

// One connection, served on the I/O thread: read a request (header time
// limit, bounded body), answer it, and read the next while the client keeps
// the connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, local::socket sock) : srv_(srv), stream_(std::move(sock)) {}

  void Begin() { readHeader(); }

  // Shut-down: a connection between requests is closed at once; one with a
  // request in progress is closed after its answer.
  void Stop() {
    if (!busy_) closeStream();
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->body_limit(srv_.opts.maxRequestBody);
    stream_.expires_after(srv_.opts.readHeaderTimeout);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    // A declared length over the limit fails the header already.
    if ((ec && ec != bhttp::error::body_limit) || srv_.shuttingDown) return closeStream();
    busy_ = true;
    srv_.active.Add();
    if (ec) return onBody(ec);
    stream_.expires_after(srv_.opts.readHeaderTimeout);
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      // The rest of the body is unread, so the connection cannot go on; it is
      // drained before closing, as a close with unread input resets the
      // connection and the client would lose the answer.
      keepAlive_ = false;
      linger_ = true;
      return answer(plain(400, "invalid request"));
    }
    if (ec) return finish(false);
    auto& req = parser_->get();
    keepAlive_ = req.keep_alive();
    if (req.target() != "/token") return answer(plain(404, "404 page not found"));
    if (req.method() != bhttp::verb::post) {
      allowPost_ = true;
      return answer(plain(405, "Method Not Allowed"));
    }
    stream_.expires_never();
    // A request the cache answers costs microseconds: it is answered here.
    // Only a mint, which waits on the service, gets a thread of its own.
    auto asked = srv_.readRequest(req.body());
    if (auto* done = std::get_if<Answer>(&asked)) return answer(std::move(*done));
    try {
      startHandler(std::move(std::get<std::string>(asked)));
    } catch (const std::system_error&) {
      answer(plain(500, "internal error"));  // no thread to be had
    }
  }

  void startHandler(std::string repository) {
    srv_.handlers.Go([self = shared_from_this(), repository = std::move(repository)]() mutable {
      Answer a;
      try {
        a = self->srv_.mintAnswer(self->srv_.requests, repository);
      } catch (const std::exception&) {
        a = plain(500, "internal error");
      }
      Server::Impl& srv = self->srv_;
      // The session goes along with the answer, so it is only ever released
      // on the I/O thread.
      asio::post(srv.io, [self = std::move(self), a = std::move(a)]() mutable { self->answer(std::move(a)); });
    });
  }

  void answer(Answer a) {
    res_ = {};
    res_.version(11);
    res_.result(static_cast<bhttp::status>(a.status));
    if (a.json) {
      res_.set(bhttp::field::content_type, "application/json");
      res_.set(bhttp::field::cache_control, "no-store");
    } else {
      res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res_.set("X-Content-Type-Options", "nosniff");
    }
    if (allowPost_) res_.set(bhttp::field::allow, "POST");
    allowPost_ = false;
    if (srv_.shuttingDown) keepAlive_ = false;
    res_.keep_alive(keepAlive_);
    res_.body() = std::move(a.body);
    res_.prepare_payload();
    stream_.expires_after(srv_.opts.readHeaderTimeout);
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // The token is not kept in the session's memory longer than needed.
      self->res_ = {};
      self->finish(!ec && self->keepAlive_ && !self->srv_.shuttingDown);
    });
  }

  void finish(bool again) {
    if (busy_) {
      busy_ = false;
      srv_.active.Done();
    }
    if (again) return readHeader();
    if (linger_ && !srv_.shuttingDown) return linger();
    closeStream();
  }

  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(local::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain(0);
  }

  void drain(size_t total) {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), total](beast::error_code ec, size_t n) {
      if (ec || total + n > kMaxDrain || self->srv_.shuttingDown) return self->closeStream();
      self->drain(total + n);
    });
  }

  void closeStream() {
    beast::error_code ignored;
    stream_.socket().shutdown(local::socket::shutdown_both, ignored);
    stream_.close();
  }

  Server::Impl& srv_;
  beast::basic_stream<local, asio::any_io_executor, beast::unlimited_rate_policy> stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  bool busy_ = false;
  bool keepAlive_ = false;
  bool allowPost_ = false;
  bool linger_ = false;
  std::array<char, 4096> scratch_{};

  static constexpr auto kLinger = std::chrono::milliseconds(500);
  static constexpr size_t kMaxDrain = 1 << 20;
};

void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, local::socket sock) {
    if (ec || shuttingDown) return;  // the acceptor was closed
    auto s = std::make_shared<Session>(*this, std::move(sock));
    sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions.push_back(s);
    s->Begin();
    accept();
  });
}

namespace {

Answer tokenAnswer(const std::string& token) {
  json answer = json::object();
  answer["token"] = token;
  return {200, answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", true};
}

}  // namespace

std::variant<Answer, std::string> Server::Impl::readRequest(const std::string& body) {
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return plain(400, "invalid request");
  std::string repository;
  if (base::json::Read(req, "repository", repository)) return plain(400, "invalid request");
  auto repo = ParsePath(repository);
  if (!repo) return plain(422, "invalid repository");
  if (auto token = cached(*repo)) return tokenAnswer(*token);
  return std::move(*repo);
}

std::optional<std::string> Server::Impl::cached(const std::string& repository) {
  base::MutexLock l(mu);
  auto it = cache.find(base::ToLowerASCII(repository));
  if (it != cache.end() && opts.now() + opts.refreshMargin < it->second.ExpiresAt) return it->second.Token;
  return std::nullopt;
}

Answer Server::Impl::mintAnswer(const base::Context& ctx, const std::string& repository) {
  auto minted = mint(ctx, repository);
  if (!minted) return plain(403, minted.error().Text());
  if (minted->Token.empty()) return plain(403, "empty token");
  std::string token = minted->Token;
  std::string granted = minted->Repository.empty() ? repository : minted->Repository;
  {
    base::MutexLock l(mu);
    cache.insert_or_assign(base::ToLowerASCII(repository), std::move(*minted));
  }
  if (onMint) onMint(granted);
  return tokenAnswer(token);
}

void Server::Impl::removeFiles() {
  if (!socketPath.empty()) ::unlink(socketPath.c_str());
  if (!ownedDir.empty()) (void)base::fs::RemoveAll(ownedDir);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Close(); }

const std::string& Server::SocketPath() const { return impl_->socketPath; }

base::Result<std::unique_ptr<Server>> Server::Start(const base::Context& ctx, const std::string& folder, Minter mint,
                                                    OnMint onMint, Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->mint = std::move(mint);
  impl->onMint = std::move(onMint);
  std::tie(impl->requests, impl->cancelRequests) = base::WithCancel(ctx);

  std::string path = base::fs::Join(folder, "gh.sock");
  if (path.size() > impl->opts.maxSocketPath) {
    // A unix socket's path must fit in a few more than 100 bytes.
    auto dir = base::fs::MakeTempDir(impl->opts.tmpDir, "ovrin-gh-");
    if (!dir) return base::Fail(dir.error());
    impl->ownedDir = *dir;
    if (::chmod(dir->c_str(), 0700) != 0) {
      int err = errno;
      impl->removeFiles();
      return base::Fail(base::fs::PathError("chmod", *dir, err));
    }
    path = base::fs::Join(*dir, "s");
  }

  auto fail = [&](std::string_view op, const std::string& why) {
    impl->removeFiles();
    return base::Fail(fmt::format("{} unix {}: {}", op, path, why));
  };
  beast::error_code ec, ignored;
  local::endpoint endpoint;
  try {
    endpoint = local::endpoint(path);
  } catch (const std::exception& e) {
    return fail("listen", e.what());
  }
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (ec) {
    impl->acceptor.close(ignored);
    return fail("listen", ec.message());
  }
  // From here on the socket file is ours to remove.
  impl->socketPath = path;
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl->acceptor.close(ignored);
    return fail("listen", ec.message());
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    impl->acceptor.close(ignored);
    impl->removeFiles();
    return base::Fail(base::fs::PathError("chmod", path, err));
  }

  Impl* srv = impl.get();
  srv->accept();
  try {
    srv->ioThread = std::jthread([srv] {
      for (;;) {
        try {
          srv->io.run();
          return;
        } catch (const std::exception&) {
          // A handler failed (out of memory); its connection is gone, the
          // server goes on.
        }
      }
    });
  } catch (const std::system_error& e) {
    impl->acceptor.close(ignored);
    impl->removeFiles();
    return base::Fail(fmt::format("serve unix {}: {}", path, e.what()));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Result<void> Server::Close() {
  Impl& s = *impl_;
  {
    base::MutexLock l(s.closeMu);
    if (s.closed) return base::Ok();
    s.closed = true;
  }
  base::Signal stopped;
  asio::post(s.io, [&s, stopped] {
    s.shuttingDown = true;
    beast::error_code ignored;
    s.acceptor.close(ignored);
    for (auto& w : s.sessions) {
      if (auto session = w.lock()) session->Stop();
    }
    stopped.Close();
  });
  auto deadline = base::Clock::now() + s.opts.shutdownLimit;
  base::Result<void> result;
  if (!stopped.Wait(s.opts.shutdownLimit) || !s.active.Wait(deadline - base::Clock::now())) {
    result = base::Fail(base::DeadlineExceeded());
  }
  // Mints still running end now; their answers are never written.
  s.cancelRequests();
  s.handlers.Wait();
  s.work.reset();
  s.io.stop();
  if (s.ioThread.joinable()) s.ioThread.join();
  s.removeFiles();
  return result;
}

base::Result<std::unique_ptr<Server>> Start(const base::Context& ctx, const std::string& folder, Minter mint,
                                            OnMint onMint) {
  return Server::Start(ctx, folder, std::move(mint), std::move(onMint));
}

}  // namespace ovrin::githubcred
