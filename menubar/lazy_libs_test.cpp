// A program linked with ovrin_link_lazily starts without OpenSSL and libzip
// and binds them at their first use: a TLS connection (the printers' TLS,
// with both ends in this process) and a file read through libzip work, and
// only then are the libraries loaded.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/bambu/print.h"
#include "internal/bambu/tls.h"
#include "menubar/lazy_libs.h"
#include "tools/printer/broker.h"
#include "tools/printer/certs.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;

bool loaded(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(LazyLibraries, AreBoundAtTheirFirstUseAndWork) {
  ASSERT_GE(app::lazy::kLibraryCount, 3u);
  ASSERT_GT(app::lazy::kSymbolCount, 0u);
  for (size_t i = 0; i < app::lazy::kLibraryCount; ++i) {
    EXPECT_FALSE(loaded(app::lazy::kLibraries[i])) << app::lazy::kLibraries[i] << " was loaded at the start";
  }

  auto cert = printer::MakeCert("01P00A000000001");
  auto server = bambu::TlsSettings::Server(cert.certPEM, cert.keyPEM);
  ASSERT_TRUE(server) << server.error().Text();
  printer::ScriptedBroker broker([](printer::BrokerPeer& p) { p.WaitClosed(5s); }, *server);
  auto ctx = base::Context::Background();
  auto conn = bambu::dial(ctx, "127.0.0.1", std::to_string(broker.Port()),
                          bambu::tlsConfig("01P00A000000001", cert.pin, nullptr));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->peerCommonName(), "01P00A000000001");
  // A pin that does not match is still refused through the stubs.
  auto wrong = bambu::dial(ctx, "127.0.0.1", std::to_string(broker.Port()),
                           bambu::tlsConfig("01P00A000000001", std::string(64, '0'), nullptr));
  EXPECT_FALSE(wrong);
  (*conn)->Close();

  auto dir = base::fs::MakeTempDir("/tmp", "lazy-libs-");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(base::fs::WriteFile(*dir + "/plain.3mf", "not a zip file"));
  auto project = bambu::Inspect(*dir + "/plain.3mf");
  ASSERT_FALSE(project);
  EXPECT_NE(project.error().Text().find("is not a .3mf file: "), std::string::npos) << project.error().Text();
  (void)base::fs::RemoveAll(*dir);

  for (size_t i = 0; i < app::lazy::kLibraryCount; ++i) {
    EXPECT_TRUE(loaded(app::lazy::kLibraries[i])) << app::lazy::kLibraries[i] << " was never loaded";
  }
}

}  // namespace
}  // namespace ovrin
