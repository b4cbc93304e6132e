/*
 * Runs TLS over a non-blocking Conn and recognises a printer by the hash of its certificate
 * instead of by a certificate authority. dial opens the socket and hands it to TlsConn::Client,
 * which offers a cached session, does the handshake and then has the settings check the pin.
 * Handshake, reads, writes and shutdown all go through drive, which repeats an OpenSSL call until
 * it is done and waits on the socket in between. Connections made from one TlsSettings share its
 * context and session cache, which OpenSSL fills through the newSession callback. Server and
 * Accept provide the listening side.
 */
#include "internal/bambu/tls.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/bambu/sock.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace ovrin::bambu {

using base::Fail;

namespace {

// Keys kept per TlsSettings. store adds at the front and drops from the back, so a ninth key
// pushes out the one stored longest ago; looking a session up does not renew its place.
constexpr size_t kSessions = 8;

// Reserves one slot number for the whole process on the first call. On an SSL_CTX it holds the
// TlsSettings; the slot of keyIndex holds a connection's cache key.
int settingsIndex() {
  static int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}
int keyIndex() {
  static int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}

// A socket BIO of our own: its writes never raise SIGPIPE.
int bioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  BIO_clear_retry_flags(b);
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t k = sendNoSignal(fd, data, n);
  if (k >= 0) {
    *written = size_t(k);
    return 1;
  }
  // The retry flag tells OpenSSL that the call is only to be repeated. It then reports
  // SSL_ERROR_WANT_WRITE and drive waits, instead of failing the connection.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int bioRead(BIO* b, char* data, size_t n, size_t* got) {
  BIO_clear_retry_flags(b);
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t k = ::recv(fd, data, n, 0);
  if (k > 0) {
    *got = size_t(k);
    return 1;
  }
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  // recv leaves errno alone when the peer has closed. Setting it to 0 lets sslError tell an end of
  // stream from a real socket error.
  if (k == 0) errno = 0;
  return 0;
}

// OpenSSL flushes the BIO during the handshake and would fail if that were not answered with
// success. The other commands get 0.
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

// Returning 1 keeps the reference OpenSSL passes in, which then belongs to the cache; 0 leaves it
// to OpenSSL. It runs inside an SSL call, so drive holds the connection's mutex when store takes
// that of the settings. Code that holds the settings' mutex must not take a connection's.
int newSession(SSL* ssl, SSL_SESSION* s) {
  auto* settings = static_cast<TlsSettings*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), settingsIndex()));
  auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, keyIndex()));
  if (!settings || !key) return 0;
  settings->store(*key, s);
  return 1;
}

// Lets the handshake go on whatever the chain looks like; the certificate itself is compared
// afterwards, in checkPeer.
int acceptAnyChain(int, X509_STORE_CTX*) { return 1; }

std::string opensslReason() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return "";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "error";
}

}  // namespace

// Covers the whole certificate, so one renewed with the same key has a different pin as well.
std::string certPin(std::string_view der) { return base::Hex(base::Sha256(der)); }

TlsSettings::~TlsSettings() {
  for (auto& [k, s] : sessions_) SSL_SESSION_free(s);
  SSL_CTX_free(ctx_);
}

SSL_SESSION* TlsSettings::session(const std::string& key) {
  std::lock_guard l(mu_);
  for (auto& [k, s] : sessions_) {
    if (k == key) {
      // The caller gets a reference of its own and must free it. It is taken under the lock
      // because a store on another thread could free the cached one right after.
      SSL_SESSION_up_ref(s);
      return s;
    }
  }
  return nullptr;
}

// Takes over the caller's reference and keeps one session per key, the newest.
void TlsSettings::store(const std::string& key, SSL_SESSION* s) {
  std::lock_guard l(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->first == key) {
      SSL_SESSION_free(it->second);
      sessions_.erase(it);
      break;
    }
  }
  sessions_.emplace_front(key, s);
  while (sessions_.size() > kSessions) {
    SSL_SESSION_free(sessions_.back().second);
    sessions_.pop_back();
  }
}

// An empty pin skips the comparison, and the observer learns the pin the printer has. On a
// mismatch the observer is not called.
Result<void> TlsSettings::checkPeer(SSL* ssl) const {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return Fail("the printer sent no certificate");
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself. It is a copy, so the certificate can go
  // before the hash is taken.
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return Fail("the printer sent no certificate");
  std::string pin = certPin(std::string_view(reinterpret_cast<char*>(der), size_t(len)));
  OPENSSL_free(der);
  if (!pin_.empty() && pin != pin_)
    return Fail(
        "the printer at this address is not the one that was added (its certificate changed); remove it and add it "
        "again");
  if (observer_) observer_(pin);
  return base::Ok();
}

std::shared_ptr<TlsSettings> tlsConfig(const std::string& serial, const std::string& pin,
                                       std::function<void(const std::string&)> observer) {
  std::shared_ptr<TlsSettings> t(new TlsSettings());
  t->serverName_ = serial;
  t->pin_ = pin;
  t->observer_ = std::move(observer);
  t->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER, acceptAnyChain);
  SSL_CTX_set_options(t->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A busy printer sends a record per report: read what the socket holds at
  // once instead of a record header and then its body, two calls each.
  SSL_CTX_set_read_ahead(t->ctx_, 1);
  // OpenSSL's own store is off, as the sessions are kept by printer in sessions_; the new-session
  // callback is still called.
  SSL_CTX_set_session_cache_mode(t->ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(t->ctx_, newSession);
  SSL_CTX_set_ex_data(t->ctx_, settingsIndex(), t.get());
  return t;
}

Result<std::shared_ptr<TlsSettings>> TlsSettings::Server(const std::string& certPEM, const std::string& keyPEM) {
  std::shared_ptr<TlsSettings> t(new TlsSettings());
  t->ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(certPEM.data(), int(certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The context takes its own references, so both objects are freed below whether this worked or
  // not; freeing null does nothing.
  bool ok = cert && key && SSL_CTX_use_certificate(t->ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(t->ctx_, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return Fail("tls: the certificate or key is not usable");
  SSL_CTX_set_options(t->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  static const unsigned char id[] = "ovrin-peer";
  SSL_CTX_set_session_id_context(t->ctx_, id, sizeof id - 1);
  return t;
}

TlsConn::TlsConn(std::unique_ptr<Conn> raw, std::shared_ptr<TlsSettings> settings, SSL* ssl)
    : raw_(std::move(raw)), settings_(std::move(settings)), ssl_(ssl) {
  BIO* b = BIO_new(socketMethod());
  BIO_set_data(b, reinterpret_cast<void*>(intptr_t(raw_->fd())));
  // One BIO serves both directions and SSL_free releases it. It knows only the descriptor number,
  // so raw_ has to stay open as long as ssl_ is used.
  SSL_set_bio(ssl_, b, b);
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

Error TlsConn::sslError(int err, const char* op) {
  // Closing the connection makes a running call fail in various ways; asking first reports them
  // all as Closed.
  if (raw_->closed()) return mqtt::Closed();
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:
      return mqtt::EndOfStream();
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return mqtt::EndOfStream();
      return Error(std::string(op) + ": " + std::strerror(errno));
    default: {
      std::string r = opensslReason();
      return Error("tls: " + (r.empty() ? std::string(op) + " failed" : r));
    }
  }
}

// Runs one non-blocking OpenSSL call (op returns what the call returned, at
// least `done` for success) until it succeeds, waiting on the socket
// whenever OpenSSL wants to read or write; the wait keeps to side's deadline.
template <class Op>
Result<int> TlsConn::drive(Op op, Conn::Side side, const char* what, int done) {
  for (;;) {
    if (raw_->closed()) return Fail(mqtt::Closed());
    int r, err = 0;
    Error failure("");
    {
      // The lock covers the call and the reading of its error but not the wait below, so a Read
      // waiting on a quiet socket does not hold up a Write.
      std::lock_guard l(mu_);
      // SSL_get_error also looks at this thread's error queue, so leftovers of an earlier call
      // would be taken for a failure of this one.
      ERR_clear_error();
      errno = 0;
      r = op();
      if (r < done) {
        err = SSL_get_error(ssl_, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failure = sslError(err, what);
      }
    }
    if (r >= done) return r;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Fail(failure);
    // The direction follows what OpenSSL asked for, since a read may need to write and the
    // reverse, while the deadline stays that of the caller's side.
    if (auto w = raw_->wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, side); !w) return Fail(w.error());
  }
}

Result<void> TlsConn::handshake(const base::Context& ctx, bool client) {
  if (auto d = ctx.Deadline()) {
    raw_->SetReadDeadline(*d);
    raw_->SetWriteDeadline(*d);
  }
  auto stop = cancelStream(ctx, raw_.get());
  auto r = drive([&] { return client ? SSL_connect(ssl_) : SSL_accept(ssl_); }, Conn::Side::Read, "handshake");
  if (!r) {
    // A cancelled or expired context shows up as some socket error; its own error says more.
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(r.error());
  }
  // Must come before success is returned: dial cancels its context right after the handshake, and
  // that must no longer reach the connection. The deadlines go for the same reason.
  stop.Release();
  raw_->SetReadDeadline(std::nullopt);
  raw_->SetWriteDeadline(std::nullopt);
  if (client) return settings_->checkPeer(ssl_);
  return base::Ok();
}

Result<std::unique_ptr<TlsConn>> TlsConn::Client(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                 std::shared_ptr<TlsSettings> settings, const std::string& cacheKey) {
  SSL* ssl = SSL_new(settings->ctx());
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(raw), settings, ssl));
  c->key_ = cacheKey;
  // The pointer stays good while the unique_ptr moves around, because key_ lives in the TlsConn on
  // the heap.
  SSL_set_ex_data(ssl, keyIndex(), &c->key_);
  SSL_set_connect_state(ssl);
  if (!settings->serverName().empty()) SSL_set_tlsext_host_name(ssl, settings->serverName().c_str());
  if (SSL_SESSION* s = settings->session(cacheKey)) {
    SSL_set_session(ssl, s);
    // SSL_set_session took a reference of its own, so the one from the cache lookup is given back.
    SSL_SESSION_free(s);
  }
  if (auto h = c->handshake(ctx, true); !h) {
    c->Close();
    return Fail(h.error());
  }
  return c;
}

Result<std::unique_ptr<TlsConn>> TlsConn::Accept(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                 std::shared_ptr<TlsSettings> settings) {
  SSL* ssl = SSL_new(settings->ctx());
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(raw), settings, ssl));
  SSL_set_accept_state(ssl);
  if (auto h = c->handshake(ctx, false); !h) {
    c->Close();
    return Fail(h.error());
  }
  return c;
}

Result<size_t> TlsConn::Read(char* buf, size_t n) {
  if (n == 0) return size_t(0);
  size_t got = 0;
  auto r = drive([&] { return SSL_read_ex(ssl_, buf, n, &got); }, Conn::Side::Read, "read");
  if (!r) return Fail(r.error());
  return got;
}

Result<void> TlsConn::Write(std::string_view data) {
  if (data.empty()) return base::Ok();
  size_t put = 0;
  // Partial writes are not enabled, so success means that all of data was taken and put needs no
  // check.
  auto r = drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &put); }, Conn::Side::Write, "write");
  if (!r) return Fail(r.error());
  return base::Ok();
}

Result<void> TlsConn::Shutdown(Duration limit) {
  auto deadline = Clock::now() + limit;
  raw_->SetReadDeadline(deadline);
  raw_->SetWriteDeadline(deadline);
  // Our close_notify first (SSL_shutdown: 0 once sent, 1 when the peer's had come too).
  auto sent = drive([&] { return SSL_shutdown(ssl_); }, Conn::Side::Write, "close", 0);
  if (!sent) return Fail(sent.error());
  if (*sent == 1) return base::Ok();
  // Then whatever the peer still sends (session tickets, its close_notify),
  // until it ends or the limit passes; none of that is an error.
  char scratch[4096];
  // Ends at the first error, be it the end of the stream or the deadline. Closing with unread
  // bytes could reset the connection and cost the peer data still under way. The deadlines stay
  // set, so the connection is of no use afterwards.
  while (Read(scratch, sizeof scratch)) {
  }
  return base::Ok();
}

std::string TlsConn::peerCommonName() const {
  std::lock_guard l(mu_);
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return "";
  std::string cn;
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i >= 0) {
    ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, d);
    // The length is negative when the conversion fails; utf8 is then still null, and freeing it
    // does nothing.
    if (len > 0) cn.assign(reinterpret_cast<char*>(utf8), size_t(len));
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return cn;
}

bool TlsConn::resumed() const {
  std::lock_guard l(mu_);
  return SSL_session_reused(ssl_) == 1;
}

// The caller gets its own reference and must free it; null when there is no session.
SSL_SESSION* TlsConn::session() const {
  std::lock_guard l(mu_);
  return SSL_get1_session(ssl_);
}

Result<std::unique_ptr<TlsConn>> dial(const base::Context& ctx, const std::string& host, const std::string& port,
                                      std::shared_ptr<TlsSettings> settings, Duration limit) {
  // One limit spans connecting and the TLS handshake together, since both run on dctx.
  auto [dctx, cancel] = base::WithTimeout(ctx, limit);
  auto raw = Conn::Dial(dctx, host, port, limit);
  if (!raw) {
    cancel();
    return Fail(raw.error());
  }
  // With a serial as server name the session is found again under any address or port; otherwise
  // host and port are the key. It is worked out before settings is moved away.
  std::string key = settings->serverName().empty() ? joinHostPort(host, port) : settings->serverName();
  auto c = TlsConn::Client(dctx, std::move(*raw), std::move(settings), key);
  cancel();
  return c;
}

}  // namespace ovrin::bambu
