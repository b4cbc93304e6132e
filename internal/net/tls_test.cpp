// TLS clients against a TLS server of the module on loopback.
#include "internal/net/tls.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "testing/certs_testing.h"

namespace ovrin::net {
namespace {

using namespace std::chrono_literals;

// A TLS server that greets each connection, echoes one line's worth and
// counts the handshakes that resumed a session.
class Server {
 public:
  explicit Server(const test::Cert& cert) {
    auto tls = TlsConfig::Server(cert.certPEM, cert.keyPEM);
    EXPECT_TRUE(tls);
    tls_ = *tls;
    listener_ = std::move(*Listener::Listen("127.0.0.1", "0"));
    thread_ = std::jthread([this] { serve(); });
  }
  ~Server() {
    listener_->Close();
    thread_.join();
  }
  std::string Port() const { return std::to_string(listener_->Port()); }
  int Resumed() const { return resumed_.load(); }
  // Bytes read on the last connection before its end.
  size_t Received() const { return received_.load(); }

 private:
  void serve() {
    for (;;) {
      auto raw = listener_->Accept(10s);
      if (!raw) return;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      auto c = TlsConn::Accept(ctx, std::move(*raw), tls_);
      cancel();
      if (!c) continue;
      if ((*c)->Resumed()) resumed_++;
      (void)(*c)->Write("hello\n");
      size_t got = 0;
      char buf[65536];
      (*c)->SetReadDeadline(base::Clock::now() + 5s);
      while (auto n = (*c)->Read(buf, sizeof buf)) got += *n;
      received_ = got;
      (void)(*c)->Shutdown(1s);
    }
  }
  std::shared_ptr<TlsConfig> tls_;
  std::unique_ptr<Listener> listener_;
  std::atomic<int> resumed_{0};
  std::atomic<size_t> received_{0};
  std::jthread thread_;
};

TEST(Tls, ChecksThePeerAndResumesItsSession) {
  auto cert = test::MakeCert("01P00A123456789");
  Server server(cert);
  std::vector<std::string> seen;
  auto tls = TlsConfig::Client({.serverName = "01P00A123456789", .verify = [&](std::string_view der) -> Result<void> {
                                  seen.push_back(base::Hex(base::Sha256(der)));
                                  return base::Ok();
                                }});
  auto ctx = base::Context::Background();
  for (bool resumed : {false, true}) {
    auto c = DialTls(ctx, "127.0.0.1", server.Port(), tls, 5s);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Resumed(), resumed);
    EXPECT_EQ((*c)->PeerCommonName(), "01P00A123456789");
    // Reading the greeting takes in the session tickets too.
    char buf[16];
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(buf, *n), "hello\n");
    // Everything written arrives before the goodbye.
    ASSERT_TRUE((*c)->Write(std::string(300000, 'x')));
    ASSERT_TRUE((*c)->Shutdown(2s));
    c->reset();
    for (int i = 0; i < 200 && server.Received() != 300000; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.Received(), 300000u);
  }
  EXPECT_EQ(server.Resumed(), 1);
  // Every handshake was checked, the resumed one too, with the leaf certificate.
  EXPECT_EQ(seen, (std::vector<std::string>{cert.pin, cert.pin}));
}

TEST(Tls, AHandshakeEndsWithTheCheckItsContextOrWithoutACheck) {
  auto cert = test::MakeCert("01P00A123456789");
  Server server(cert);
  auto ctx = base::Context::Background();
  auto refusing =
      TlsConfig::Client({.verify = [](std::string_view) -> Result<void> { return base::Fail("not this one"); }});
  auto r = DialTls(ctx, "127.0.0.1", server.Port(), refusing, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not this one");
  auto unchecked = DialTls(ctx, "127.0.0.1", server.Port(), TlsConfig::Client({}), 5s);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().Text(), "tls: nothing checks the peer's certificate");

  // A peer that takes the connection and never answers the handshake.
  auto silent = Listener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(silent);
  auto [short_, cancel] = base::WithTimeout(ctx, 50ms);
  auto ok = TlsConfig::Client({.verify = [](std::string_view) { return Result<void>(base::Ok()); }});
  auto quiet = DialTls(short_, "127.0.0.1", std::to_string((*silent)->Port()), ok, 5s);
  cancel();
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(base::Is(quiet.error(), base::DeadlineExceeded())) << quiet.error().Text();
  EXPECT_FALSE(TlsConfig::Server("not a certificate", "nor a key"));
}

}  // namespace
}  // namespace ovrin::net
