// TLS to a printer: settings with the certificate pin and a client session
// cache, and a TLS stream over a Conn. Module-internal; the FTPS and MQTT test
// peers use it too.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/bambu/net.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace ovrin::bambu {

// The printer's certificate is self-signed, so the chain and the host name
// are not checked; its SHA-256 pin is, after every handshake. One settings
// object holds a session cache of 8, so that later connections with the same
// settings resume a session (FTPS demands that of its data connection).
class TlsSettings {
 public:
  ~TlsSettings();
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  const std::string& serverName() const { return serverName_; }
  const std::string& pin() const { return pin_; }
  // The checks made after every handshake: the certificate is there and
  // matches the pin; then the observer is told the certificate's pin.
  Result<void> checkPeer(SSL* ssl) const;

  SSL_CTX* ctx() const { return ctx_; }
  // The cached session for key (a new reference), or nullptr.
  SSL_SESSION* session(const std::string& key);
  void store(const std::string& key, SSL_SESSION* s);  // takes the reference

  // Server side of the test peers: a certificate and key in PEM.
  static Result<std::shared_ptr<TlsSettings>> Server(const std::string& certPEM, const std::string& keyPEM);

 private:
  friend std::shared_ptr<TlsSettings> tlsConfig(const std::string&, const std::string&,
                                                std::function<void(const std::string&)>);
  TlsSettings() = default;
  std::string serverName_, pin_;
  std::function<void(const std::string&)> observer_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::list<std::pair<std::string, SSL_SESSION*>> sessions_;  // most recent first
};

// TLS settings for a printer: the serial as server name (none when empty),
// the pin enforced when not empty, TLS 1.2 at least; observer (optional) is
// handed the pin of every certificate seen.
std::shared_ptr<TlsSettings> tlsConfig(const std::string& serial, const std::string& pin,
                                       std::function<void(const std::string&)> observer);

// The lowercase hexadecimal SHA-256 of a DER certificate.
std::string certPin(std::string_view der);

// A TLS connection; one thread may read while another writes.
class TlsConn : public mqtt::Stream {
 public:
  // Runs the client handshake over raw under ctx (its deadline and its end),
  // resuming a cached session of settings for cacheKey. Fails with the
  // handshake's error or the pin check's text; raw is closed on failure.
  static Result<std::unique_ptr<TlsConn>> Client(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                 std::shared_ptr<TlsSettings> settings, const std::string& cacheKey);
  // The server side, for test peers. requireResume: refuse a handshake that
  // did not resume a session (checked by the caller through resumed()).
  static Result<std::unique_ptr<TlsConn>> Accept(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                 std::shared_ptr<TlsSettings> settings);
  ~TlsConn() override;

  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Write(std::string_view data) override;
  void SetReadDeadline(std::optional<Clock::time_point> when) override { raw_->SetReadDeadline(when); }
  void SetWriteDeadline(std::optional<Clock::time_point> when) override { raw_->SetWriteDeadline(when); }
  void Close() override { raw_->Close(); }

  // Ends TLS properly: sends close_notify, then reads (and drops) what the
  // peer still sends until its close_notify or its end, for at most limit.
  // Returns the error of sending close_notify only.
  Result<void> Shutdown(Duration limit);
  // The common name in the subject of the peer's certificate, or "".
  std::string peerCommonName() const;
  bool resumed() const;
  // The session of this connection (a new reference), for a server peer that
  // wants to know which session a data connection resumed.
  SSL_SESSION* session() const;
  Conn& raw() { return *raw_; }

 private:
  TlsConn(std::unique_ptr<Conn> raw, std::shared_ptr<TlsSettings> settings, SSL* ssl);
  Result<void> handshake(const base::Context& ctx, bool client);
  Error sslError(int err, const char* op);
  template <class Op>
  Result<int> drive(Op op, Conn::Side side, const char* what, int done = 1);
  std::unique_ptr<Conn> raw_;
  std::shared_ptr<TlsSettings> settings_;
  SSL* ssl_;
  std::string key_;        // the session cache's key, for the new-session callback
  mutable std::mutex mu_;  // OpenSSL's calls on one SSL never run at once
};

// Connects over TCP and runs the TLS handshake with settings, all within 10
// seconds and under ctx. The cache key is the server name, else the address.
Result<std::unique_ptr<TlsConn>> dial(const base::Context& ctx, const std::string& host, const std::string& port,
                                      std::shared_ptr<TlsSettings> settings,
                                      Duration limit = std::chrono::seconds(10));

}  // namespace ovrin::bambu
