// TLS over a Conn (net.h): client connections that check the peer's
// certificate with a function of the caller's instead of the usual chain and
// host-name checks (printers show self-signed certificates, bound by a pin),
// with a client session cache so that a later connection resumes the session
// of an earlier one (FTPS demands that of its data connection); and the
// server side, for the test peers that stand in for devices.
//
//   auto tls = net::TlsConfig::Client({.serverName = serial, .verify = checkPin});
//   auto c = net::DialTls(ctx, host, "8883", tls, 10s);   // a Stream, handshake done
//   auto data = net::TlsConn::Client(ctx, std::move(raw), tls, serial);  // resumes the session
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/net/net.h"

namespace ovrin::net {

struct TlsClientOptions {
  // Sent in the handshake (SNI); none when empty.
  std::string serverName;
  // Runs after every handshake in place of the chain and host-name checks,
  // with the peer's leaf certificate in DER (empty when it showed none); its
  // error ends the handshake and is returned. Without it every handshake
  // fails: a client never takes a peer unchecked.
  std::function<Result<void>(std::string_view der)> verify;
  // Sessions kept for resumption, the most recent ones.
  size_t sessions = 8;
};

// Settings shared by connections: TLS 1.2 at least, and for clients the
// check and the session cache. Connections hold it by shared pointer. Any
// thread.
class TlsConfig {
 public:
  static std::shared_ptr<TlsConfig> Client(TlsClientOptions opts);
  // A server's settings from a certificate and key in PEM; "tls: the
  // certificate or key is not usable" when they do not read.
  static Result<std::shared_ptr<TlsConfig>> Server(const std::string& certPEM, const std::string& keyPEM);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  const std::string& ServerName() const;

  struct Impl;

 private:
  explicit TlsConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class TlsConn;
};

// A TLS connection; one thread may read while another writes.
class TlsConn : public Stream {
 public:
  // Runs the client handshake over raw within ctx (its deadline and its
  // end), resuming config's cached session for cacheKey when it has one.
  // Fails with the handshake's error ("tls: ..."), the check's, or ctx's;
  // raw is closed on failure.
  static Result<std::unique_ptr<TlsConn>> Client(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                 std::shared_ptr<TlsConfig> config, const std::string& cacheKey);
  // The server's handshake, for test peers.
  static Result<std::unique_ptr<TlsConn>> Accept(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                 std::shared_ptr<TlsConfig> config);
  ~TlsConn() override;

  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Write(std::string_view data) override;
  void SetReadDeadline(std::optional<Clock::time_point> when) override;
  void SetWriteDeadline(std::optional<Clock::time_point> when) override;
  void Close() override;

  // Ends TLS properly: sends close_notify, then reads (and drops) what the
  // peer still sends until its close_notify or its end, for at most limit.
  // Returns the error of sending close_notify only.
  Result<void> Shutdown(Duration limit);
  // The common name in the subject of the peer's certificate, or "".
  std::string PeerCommonName() const;
  // Whether the handshake resumed a session.
  bool Resumed() const;

  struct Impl;

 private:
  TlsConn(std::unique_ptr<Conn> raw, std::shared_ptr<TlsConfig> config);
  Result<void> handshake(const base::Context& ctx, bool client);
  std::unique_ptr<Conn> raw_;
  std::shared_ptr<TlsConfig> config_;
  std::unique_ptr<Impl> impl_;
};

// Connects over TCP and runs the client handshake with config, all within
// limit and ctx. The session cache's key is config's server name, else the
// address.
Result<std::unique_ptr<TlsConn>> DialTls(const base::Context& ctx, const std::string& host, const std::string& port,
                                         std::shared_ptr<TlsConfig> config, Duration limit);

}  // namespace ovrin::net
