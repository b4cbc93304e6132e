// The printer link against mosquitto over TLS (the real broker), and what
// mosquitto cannot be made to do against the scripted broker.
#include <csignal>

#include <gtest/gtest.h>

#include "internal/bambu/bambu.h"
#include "tools/printer/broker.h"
#include "tools/printer/mosquitto.h"
#include "tools/printer/printer.h"

namespace ovrin::bambu {
namespace {

using namespace std::chrono_literals;
using printer::Mosquitto;

// The "01P" prefix is what makes Identify report a P1S with code C12 below.
const std::string kSerial = "01P00A123456789";
const std::string kCode = "12345678";

// Gives each test its own running broker, with net pointing at its TLS port. Tests may change net
// freely, since the fixture is built anew for each of them.
class Link : public testing::Test {
 protected:
  void SetUp() override {
    auto m = Mosquitto::Start({.serial = kSerial, .accessCode = kCode});
    // Skipping in SetUp keeps the test body from running, so the tests can use broker without a
    // null check.
    if (!m) GTEST_SKIP() << m.error().Text();
    broker = std::move(*m);
    net.mqttPort = std::to_string(broker->TlsPort());
  }
  // The defaults give a printer with the right code and no pin; a test passes only what it wants
  // to be different.
  Printer printer(std::string pin = "", std::string code = kCode) {
    return Printer{.Name = "P", .Host = "127.0.0.1", .Serial = kSerial, .AccessCode = code, .CertPin = pin};
  }
  std::unique_ptr<Mosquitto> broker;
  Network net;
  base::Context ctx = base::Context::Background();
};

// Goes through connect, subscribe and receive. The client publishes to its own topic first,
// because a report sent before the subscription takes effect would be lost.
TEST_F(Link, LogsInSubscribesAndReceives) {
  auto c = connect(ctx, printer(broker->Certificate().pin), net);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Subscribe(reportTopic(kSerial)));
  auto p = printer::ScriptedPrinter::Start(broker->PlainPort(), kSerial);
  ASSERT_TRUE(p) << p.error().Text();
  // Our subscription has been read once a publish of ours comes back through it.
  for (int i = 0; i < 100; i++) {
    // At most 100 rounds of 50 ms, about 5 seconds, and the first message to come back ends the
    // loop.
    ASSERT_TRUE((*c)->Publish(reportTopic(kSerial), "hello"));
    if (auto m = (*c)->Messages().Pop(50ms)) break;
  }
  // Several "hello" messages may have been queued by now; left there, they would be popped in
  // place of the report.
  while ((*c)->Messages().TryPop()) {
  }
  ASSERT_TRUE((*p)->Report({{"gcode_state", "IDLE"}}));
  auto m = (*c)->Messages().Pop(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, reportTopic(kSerial));
  EXPECT_EQ(m->Payload, R"({"print":{"command":"push_status","gcode_state":"IDLE"}})");

  // A QoS 1 publish reaches our QoS 0 subscription (the broker sends it at QoS 0).
  auto pub = base::proc::Run(ctx,
                             {.path = "mosquitto_pub",
                              .args = {"-h", "127.0.0.1", "-p", std::to_string(broker->PlainPort()), "-q", "1", "-t",
                                       reportTopic(kSerial), "-m", "qos1"},
                              .stdoutMode = base::proc::Out::Capture,
                              .stderrMode = base::proc::Out::Capture},
                             10s);
  // Checks first that the process could be run, then that it exited well.
  ASSERT_TRUE(pub && pub->exit.Ok());
  m = (*c)->Messages().Pop(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, "qos1");
  (*c)->Close();
  // Closing from our side must read as net::Closed, not as a lost connection.
  EXPECT_TRUE(base::Is((*c)->Err(), net::Closed()));
}

TEST_F(Link, RefusesAWrongCodeAndAChangedCertificate) {
  // With no pin the handshake goes through, so the refusal comes from the login.
  auto wrong = connect(ctx, printer("", "87654321"), net);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), RefusedAccessCode()));
  // The error shown to the user must not contain the access code that was tried.
  EXPECT_EQ(wrong.error().Text().find("87654321"), std::string::npos);

  // Made for the same serial, so what differs is the pin. The message checked below is the one
  // from tlsConfig's verify, which has to survive DialTls and connect unchanged.
  auto other = test::MakeCert(kSerial);
  auto changed = connect(ctx, printer(other.pin), net);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(),
            "the printer at this address is not the one that was added (its certificate changed); remove it and "
            "add it again");
  // Without a pin any certificate is taken.
  EXPECT_TRUE(connect(ctx, printer(), net));
}

TEST_F(Link, EndsWhenTheBrokerGoesSilent) {
  net.keepAlive = 1s;  // mosquitto takes whole seconds
  auto c = connect(ctx, printer(), net);
  ASSERT_TRUE(c) << c.error().Text();
  // 1700 ms is longer than 1.5 keep-alives of 1 s, so a client whose pings went unanswered would
  // have ended by now.
  EXPECT_FALSE((*c)->Done().Wait(1700ms));  // the pings are answered
  auto stopped = base::Clock::now();
  broker->Pause();
  // The result is stored so that Resume runs before ASSERT_TRUE can leave the test; otherwise a
  // failure would leave the broker paused during teardown.
  bool ended = (*c)->Done().Wait(5s);
  broker->Resume();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*c)->Err().Text(), "mqtt: the device stopped answering");
  EXPECT_GE(base::Clock::now() - stopped, 1s);  // not before 1.5 keep-alives of silence (less the last ping's age)
}

TEST_F(Link, IdentifyPinsTheCertificateItSaw) {
  auto p = Identify(ctx, "127.0.0.1", kCode, net);
  ASSERT_TRUE(p) << p.error().Text();
  // Compares the whole record: the name and model come from the serial, the serial from the
  // certificate's common name, and the pin from the handshake.
  EXPECT_EQ(*p, (Printer{.Name = "P1S",
                         .Host = "127.0.0.1",
                         .Serial = kSerial,
                         .AccessCode = kCode,
                         .Model = "C12",
                         .CertPin = broker->Certificate().pin}));
  // The first connection needs no code and succeeds; the login on the second is refused, and
  // Identify passes that error on as it is.
  auto bad = Identify(ctx, "127.0.0.1", "00000000", net);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), RefusedAccessCode()));
}

// Needs no mosquitto, so it runs even where the Link tests are skipped.
TEST(Identify, SaysWhyNoPrinterWasFound) {
  auto ctx = base::Context::Background();
  // Nothing listens.
  Network net{.mqttPort = std::to_string(printer::FreePort())};
  auto none = Identify(ctx, "127.0.0.1", "x", net);
  ASSERT_FALSE(none);
  // rfind with position 0 tests for a prefix; the port and the system's reason after it vary.
  EXPECT_EQ(none.error().Text().rfind("no printer answered at 127.0.0.1: dial tcp 127.0.0.1:", 0), 0u)
      << none.error().Text();

  // A certificate without a common name.
  auto cert = test::MakeCert("");
  auto tls = net::TlsConfig::Server(cert.certPEM, cert.keyPEM);
  ASSERT_TRUE(tls);
  // The peer only waits for the connection to close. Identify gives up on the empty common name
  // before it logs in, so no MQTT reply has to be scripted.
  printer::ScriptedBroker anonymous([](printer::BrokerPeer& p) { p.WaitClosed(2s); }, *tls);
  net.mqttPort = std::to_string(anonymous.Port());
  auto nameless = Identify(ctx, "127.0.0.1", "x", net);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().Text(), "the device at that address does not say which printer it is");

  // An IPv6 literal is dialled in brackets.
  auto v6 = net::DialTls(ctx, "::1", std::to_string(printer::FreePort()), tlsConfig("", "", nullptr), 10s);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Text().rfind("dial tcp [::1]:", 0), 0u) << v6.error().Text();
}

// Covers lower-case input for both keys, a known code that overrides the serial, an unknown code
// that falls back to it, and the generic result when neither is known.
TEST(Models, ByCodeThenSerial) {
  struct Case {
    std::string serial, code, want, wantCode, start;
  } cases[] = {
      {"01S00C000000000", "", "P1P", "C11", "file:///sdcard/"},
      {"01s00c000000000", "", "P1P", "C11", "file:///sdcard/"},
      {"01S00C000000000", "bl-p001", "X1 Carbon", "BL-P001", "file:///sdcard/"},
      {"22E000000000000", "", "P2S", "N7", "ftp:///"},
      {"094000000000000", "", "H2D", "O1D", ""},
      {"03000000000000", "XYZ", "A1 mini", "N1", "file:///sdcard/"},
      {"ZZZ", "XYZ", "Bambu Lab printer", "XYZ", ""},
      {"", "", "Bambu Lab printer", "", ""},
  };
  for (auto& c : cases) {
    Model m = ModelOf(c.serial, c.code);
    EXPECT_EQ(m.Name, c.want) << c.serial << " " << c.code;
    EXPECT_EQ(m.Code, c.wantCode) << c.serial << " " << c.code;
    EXPECT_EQ(m.StartURL, c.start) << c.serial << " " << c.code;
  }
  std::string id = randomID();
  // Six random bytes, two digits each.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 48 random bits; an accidental match is too unlikely to matter.
  EXPECT_NE(id, randomID());
}

}  // namespace
}  // namespace ovrin::bambu
