// TLS with OpenSSL over a Conn's descriptor.
#include "internal/net/tls.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <list>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/mutex.h"
#include "internal/base/platform.h"
#include "internal/net/socket.h"

namespace ovrin::net {

using base::Fail;
using Side = Socket::Side;

// State shared by the connections made from one config. Their callbacks may store sessions from
// different threads, hence mu around the list.
struct TlsConfig::Impl {
  TlsClientOptions client;
  SSL_CTX* ctx = nullptr;
  base::Mutex mu;
  std::list<std::pair<std::string, SSL_SESSION*>> sessions OVRIN_GUARDED_BY(mu);  // most recent first

  ~Impl() {
    // The list owns one reference to each session it holds.
    for (auto& [k, s] : sessions) SSL_SESSION_free(s);
    SSL_CTX_free(ctx);
  }
  // The cached session for key (a new reference), or nullptr.
  SSL_SESSION* session(const std::string& key) {
    base::MutexLock l(mu);
    for (auto& [k, s] : sessions) {
      if (k == key) {
        // The reference is taken while mu is held, because store on another thread may free the
        // list's own reference as soon as the lock is released.
        SSL_SESSION_up_ref(s);
        return s;
      }
    }
    return nullptr;
  }
  // Keeps s (taking its reference) as key's session.
  void store(const std::string& key, SSL_SESSION* s) {
    base::MutexLock l(mu);
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->first == key) {
        SSL_SESSION_free(it->second);
        sessions.erase(it);
        break;
      }
    }
    sessions.emplace_front(key, s);
    // The oldest entries go first. With a limit of 2 and the list b, a, storing c gives c, b, a
    // and then frees a. With a limit of 0 the session just added is freed too.
    while (sessions.size() > client.sessions) {
      SSL_SESSION_free(sessions.back().second);
      sessions.pop_back();
    }
  }
};

// Lives on the heap and stays put, because the SSL's extra data holds a plain pointer to key.
struct TlsConn::Impl {
  // OpenSSL's calls on one SSL never run at once: each is made under mu (by
  // drive, or beside it), with the pointer copied out before.
  SSL* ssl OVRIN_PT_GUARDED_BY(mu) = nullptr;
  std::string key;  // the session cache's key, for the new-session callback
  mutable base::Mutex mu;
  ~Impl() { SSL_free(ssl); }
};

namespace {

// The slot under which an SSL_CTX keeps its TlsConfig::Impl. It is allocated once, on first use,
// and is the same for every context.
int configIndex() {
  static int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}
int keyIndex() {
  static int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}

// A socket BIO of our own, so that writes never raise SIGPIPE.
int bioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  // SSL_get_error turns these flags into WANT_READ or WANT_WRITE, so a flag left from an earlier
  // call would make a real failure look like a reason to wait.
  BIO_clear_retry_flags(b);
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t k = base::platform::Send(fd, data, n);
  if (k >= 0) {
    *written = size_t(k);
    return 1;
  }
  // An interrupted call counts as one to retry: drive waits for the socket and makes the OpenSSL
  // call again.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int bioRead(BIO* b, char* data, size_t n, size_t* got) {
  BIO_clear_retry_flags(b);
  // The BIO's data pointer carries the descriptor number itself, not an address.
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t k = ::recv(fd, data, n, 0);
  if (k > 0) {
    *got = size_t(k);
    return 1;
  }
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  // recv leaves errno alone at the end of the stream. Zero marks that case for sslError, whatever
  // an earlier system call in the same operation left behind.
  if (k == 0) errno = 0;
  return 0;
}

// OpenSSL flushes during the handshake and treats a result of 0 as failure. Nothing is buffered
// here, so a flush has always succeeded; other commands are answered with 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ovrin socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return m;
}

// Called by OpenSSL when a session can be kept. In TLS 1.3 that is after the handshake, typically
// inside a later Read. It then runs under the connection's mu and takes the config's mu, so code
// holding the config's mu must not lock a connection. Returning 1 keeps the reference to s, and 0
// leaves it to OpenSSL.
int newSession(SSL* ssl, SSL_SESSION* s) {
  auto* config = static_cast<TlsConfig::Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), configIndex()));
  auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, keyIndex()));
  if (!config || !key) return 0;
  config->store(*key, s);
  return 1;
}

// The chain is the caller's check's to judge, after the handshake.
int acceptAnyChain(int, X509_STORE_CTX*) { return 1; }

std::string opensslReason() {
  // The queue belongs to the thread and drive empties it before each call, so an entry found here
  // comes from the call that just failed.
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return "";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "error";
}

// The peer's leaf certificate in DER, or "".
std::string leafDer(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return "";
  // A null pointer makes i2d_X509 allocate the buffer, which then has to go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsConfig::~TlsConfig() = default;

const std::string& TlsConfig::ServerName() const { return impl_->client.serverName; }

std::shared_ptr<TlsConfig> TlsConfig::Client(TlsClientOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->client = std::move(opts);
  SSL_CTX* ctx = impl->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyChain);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Read what the socket holds at once, rather than a record's header and
  // then its body: one read per record.
  SSL_CTX_set_read_ahead(ctx, 1);
  // OpenSSL stores no sessions itself; they reach the cache only through newSession, which files
  // them under the connection's key.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, newSession);
  // Moving the unique_ptr below does not move the Impl, so this pointer stays valid for as long as
  // the config lives.
  SSL_CTX_set_ex_data(ctx, configIndex(), impl.get());
  return std::shared_ptr<TlsConfig>(new TlsConfig(std::move(impl)));
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::Server(const std::string& certPEM, const std::string& keyPEM) {
  auto impl = std::make_unique<Impl>();
  SSL_CTX* ctx = impl->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(certPEM.data(), int(certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The certificate goes in first, so that setting the key also checks that the two belong
  // together. Text that does not parse gives a null pointer and stops the chain early.
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds references of its own, so these are released on success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return Fail("tls: the certificate or key is not usable");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  static const unsigned char id[] = "ovrin-peer";
  // The length leaves out the terminating zero: 11 bytes in the array, 10 in the id.
  SSL_CTX_set_session_id_context(ctx, id, sizeof id - 1);
  return std::shared_ptr<TlsConfig>(new TlsConfig(std::move(impl)));
}

namespace {

// What OpenSSL's failure of call op means for the stream.
Error sslError(SSL* ssl, int r, const char* op) {
  // Has to run on the thread of the failed call, before anything else touches errno or OpenSSL's
  // error queue, which is why drive calls it with the lock still held.
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_ZERO_RETURN: return EndOfStream();
    case SSL_ERROR_SYSCALL:
      // The peer ended the TCP connection without a close_notify. Readers see the same end of
      // stream as after a proper one.
      if (errno == 0) return EndOfStream();
      return Error(std::string(op) + ": " + errnoText(errno));
    default: {
      std::string reason = opensslReason();
      // Reads as "tls: handshake failed" when OpenSSL gives no reason.
      return Error("tls: " + (reason.empty() ? std::string(op) + " failed" : reason));
    }
  }
}

// Runs one non-blocking OpenSSL call (op returns what the call returned, at
// least `done` for success) until it succeeds, waiting on the socket
// whenever OpenSSL wants to read or write; the waits keep to side's deadline.
template <class Op>
Result<int> drive(TlsConn::Impl& t, Socket& sock, Op op, Side side, const char* what, int done = 1) {
  // Each round makes the call under the lock and waits without it, so a read waiting for data does
  // not hold up a write on another thread. A retry repeats the same op with the same arguments, as
  // OpenSSL requires of an unfinished write.
  for (;;) {
    if (sock.Closed()) return Fail(net::Closed());
    int r, want = 0;
    std::optional<Error> failure;
    {
      base::MutexLock l(t.mu);
      // SSL_get_error also looks at the error queue, so leftovers from another connection on this
      // thread would distort its answer.
      ERR_clear_error();
      errno = 0;
      r = op();
      // Most calls succeed with 1. Shutdown passes done = 0, so there a result of 0 is a success
      // and only negative results are looked into.
      if (r < done) {
        int err = SSL_get_error(t.ssl, r);
        if (err == SSL_ERROR_WANT_READ)
          want = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE)
          want = POLLOUT;
        else
          failure = sslError(t.ssl, r, what);
      }
    }
    if (r >= done) return r;
    // Closing from another thread can make OpenSSL fail with an error of its own; the caller is
    // told of the close instead.
    if (failure) return Fail(sock.Closed() ? net::Closed() : *failure);
    // The direction waited for and the deadline are independent: a write that needs incoming data
    // waits for POLLIN but keeps to the write deadline.
    if (auto w = sock.Wait(short(want), side); !w) return Fail(w.error());
  }
}

}  // namespace

TlsConn::TlsConn(std::unique_ptr<Conn> raw, std::shared_ptr<TlsConfig> config)
    : raw_(std::move(raw)), config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  impl_->ssl = SSL_new(config_->impl_->ctx);
  BIO* b = BIO_new(socketMethod());
  BIO_set_data(b, reinterpret_cast<void*>(intptr_t(raw_->sock_->fd())));
  // Passes the one reference to b to the SSL, for both directions. Freeing the SSL frees the BIO
  // but not the descriptor, which remains the Socket's to close.
  SSL_set_bio(impl_->ssl, b, b);
}

TlsConn::~TlsConn() = default;

void TlsConn::SetReadDeadline(std::optional<Clock::time_point> when) { raw_->SetReadDeadline(when); }
void TlsConn::SetWriteDeadline(std::optional<Clock::time_point> when) { raw_->SetWriteDeadline(when); }
// Sends no close_notify; that is Shutdown's part.
void TlsConn::Close() { raw_->Close(); }

Result<void> TlsConn::handshake(const base::Context& ctx, bool client) {
  if (auto d = ctx.Deadline()) {
    raw_->SetReadDeadline(*d);
    raw_->SetWriteDeadline(*d);
  }
  auto stop = CancelOnDone(ctx, *raw_);
  SSL* ssl = impl_->ssl;
  auto r = drive(
      *impl_, *raw_->sock_, [&] { return client ? SSL_connect(ssl) : SSL_accept(ssl); }, Side::Read, "handshake");
  // Must come before the deadlines are cleared below. Otherwise a context ending later, as when
  // DialTls cancels its own, could move them into the past on an established connection.
  stop.Release();
  if (!r) {
    // An ended context shows up as Timeout() from the socket, so its own error is looked up first.
    if (auto e = ctx.Err()) return Fail(*e);
    // The socket's deadline was the context's, which may pass a moment
    // before the context's own timer says so.
    if (auto d = ctx.Deadline(); d && Clock::now() >= *d && base::Is(r.error(), Timeout()))
      return Fail(base::DeadlineExceeded());
    return Fail(r.error());
  }
  raw_->SetReadDeadline(std::nullopt);
  raw_->SetWriteDeadline(std::nullopt);
  if (!client) return base::Ok();
  const auto& verify = config_->impl_->client.verify;
  // A client config without a check fails here, even though the handshake itself succeeded.
  if (!verify) return Fail("tls: nothing checks the peer's certificate");
  std::string der;
  {
    base::MutexLock l(impl_->mu);
    der = leafDer(ssl);
  }
  return verify(der);
}

Result<std::unique_ptr<TlsConn>> TlsConn::Client(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                 std::shared_ptr<TlsConfig> config, const std::string& cacheKey) {
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(raw), config));
  SSL* ssl = c->impl_->ssl;
  c->impl_->key = cacheKey;
  // newSession finds the cache key through this pointer. It is set before the handshake, which may
  // already produce a session.
  SSL_set_ex_data(ssl, keyIndex(), &c->impl_->key);
  SSL_set_connect_state(ssl);
  if (!config->ServerName().empty()) SSL_set_tlsext_host_name(ssl, config->ServerName().c_str());
  if (SSL_SESSION* s = config->impl_->session(cacheKey)) {
    SSL_set_session(ssl, s);
    // SSL_set_session took a reference of its own; this drops the one that session() returned.
    SSL_SESSION_free(s);
  }
  if (auto h = c->handshake(ctx, true); !h) {
    c->Close();
    return Fail(h.error());
  }
  return c;
}

Result<std::unique_ptr<TlsConn>> TlsConn::Accept(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                 std::shared_ptr<TlsConfig> config) {
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(raw), std::move(config)));
  SSL_set_accept_state(c->impl_->ssl);
  if (auto h = c->handshake(ctx, false); !h) {
    c->Close();
    return Fail(h.error());
  }
  return c;
}

Result<size_t> TlsConn::Read(char* buf, size_t n) {
  // Answered without touching the connection, so elsewhere a successful Read means at least one
  // byte.
  if (n == 0) return size_t(0);
  size_t got = 0;
  SSL* ssl = impl_->ssl;
  auto r = drive(
      *impl_, *raw_->sock_, [&] { return SSL_read_ex(ssl, buf, n, &got); }, Side::Read, "read");
  if (!r) return Fail(r.error());
  return got;
}

Result<void> TlsConn::Write(std::string_view data) {
  if (data.empty()) return base::Ok();
  size_t put = 0;
  SSL* ssl = impl_->ssl;
  // Partial writes are not enabled, so success means that all of data was taken and put needs no
  // check.
  auto r = drive(
      *impl_, *raw_->sock_, [&] { return SSL_write_ex(ssl, data.data(), data.size(), &put); }, Side::Write, "write");
  if (!r) return Fail(r.error());
  return base::Ok();
}

Result<void> TlsConn::Shutdown(Duration limit) {
  // One fixed point in time for all the waits below. Both deadlines stay set after the return.
  auto deadline = Clock::now() + limit;
  raw_->SetReadDeadline(deadline);
  raw_->SetWriteDeadline(deadline);
  SSL* ssl = impl_->ssl;
  // Our close_notify first (SSL_shutdown: 0 once sent, 1 when the peer's had come too).
  auto sent = drive(
      *impl_, *raw_->sock_, [&] { return SSL_shutdown(ssl); }, Side::Write, "close", 0);
  if (!sent) return Fail(sent.error());
  if (*sent == 1) return base::Ok();
  // Then whatever the peer still sends (session tickets, its close_notify),
  // until it ends or the limit passes; none of that is an error.
  char scratch[4096];
  // Any error ends the loop, whether the peer's end, the deadline or a close.
  while (Read(scratch, sizeof scratch)) {
  }
  return base::Ok();
}

std::string TlsConn::PeerCommonName() const {
  base::MutexLock l(impl_->mu);
  X509* cert = SSL_get1_peer_certificate(impl_->ssl);
  if (!cert) return "";
  std::string cn;
  X509_NAME* name = X509_get_subject_name(cert);
  // Starting at -1 searches from the first entry, so the first common name counts. Without one, or
  // without a certificate, the result is empty.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i >= 0) {
    ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    // Allocates utf8 and returns a negative length on failure, which leaves cn empty.
    int len = ASN1_STRING_to_UTF8(&utf8, d);
    if (len > 0) cn.assign(reinterpret_cast<char*>(utf8), size_t(len));
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return cn;
}

bool TlsConn::Resumed() const {
  base::MutexLock l(impl_->mu);
  return SSL_session_reused(impl_->ssl) == 1;
}

Result<std::unique_ptr<TlsConn>> DialTls(const base::Context& ctx, const std::string& host, const std::string& port,
                                         std::shared_ptr<TlsConfig> config, Duration limit) {
  // One limit covers connecting and the handshake together: with 10 s, a connect that takes 4 s
  // leaves 6 s for the handshake.
  auto [dctx, cancel] = base::WithTimeout(ctx, limit);
  auto raw = Conn::Dial(dctx, host, port, limit);
  if (!raw) {
    cancel();
    return Fail(raw.error());
  }
  // With a server name set, sessions are shared between addresses; otherwise each "host:port" has
  // its own. The key is built before config is moved away below.
  std::string key = config->ServerName().empty() ? JoinHostPort(host, port) : config->ServerName();
  auto c = TlsConn::Client(dctx, std::move(*raw), std::move(config), key);
  // The handshake has released its registration by now, so this ends the timeout without affecting
  // the connection.
  cancel();
  return c;
}

}  // namespace ovrin::net
