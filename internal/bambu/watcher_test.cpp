// The watcher against mosquitto with a scripted printer, and its back-off
// against the scripted broker.
#include "internal/bambu/watcher.h"

#include <gtest/gtest.h>

#include "internal/base/mutex.h"
#include "tools/printer/broker.h"
#include "tools/printer/mosquitto.h"
#include "tools/printer/printer.h"

namespace ovrin::bambu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using printer::Mosquitto;
using printer::ScriptedPrinter;

const std::string kSerial = "01P00A123456789";
const std::string kCode = "12345678";

// A watcher running on a thread of its own until the fixture ends.
struct Running {
  Running(Printer p, WatcherOptions o) : w(std::move(p), std::move(o)) {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    thread = std::jthread([this] { w.Run(ctx); });
  }
  ~Running() {
    stop();
    thread.join();
  }
  // Waits (at most limit) until the status satisfies pred.
  bool until(const std::function<bool(const Status&)>& pred, base::Duration limit = 10s) {
    auto [changed, remove] = w.Subscribe();
    auto end = base::Clock::now() + limit;
    for (;;) {
      if (pred(w.Status())) {
        remove();
        return true;
      }
      auto left = end - base::Clock::now();
      if (left <= base::Duration::zero()) {
        remove();
        return false;
      }
      changed.Wait(std::min<base::Duration>(left, 20ms));
    }
  }
  Watcher w;
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  std::jthread thread;
};

class WatcherLink : public testing::Test {
 protected:
  void start(std::string acl = "") {
    auto m = Mosquitto::Start({.serial = kSerial, .accessCode = kCode, .acl = acl});
    if (!m) GTEST_SKIP() << m.error().Text();
    broker = std::move(*m);
    opts.net.mqttPort = std::to_string(broker->TlsPort());
    auto p = ScriptedPrinter::Start(broker->PlainPort(), kSerial);
    ASSERT_TRUE(p) << p.error().Text();
    printer = std::move(*p);
  }
  Printer record() {
    return Printer{
        .Name = "P", .Host = "127.0.0.1", .Serial = kSerial, .AccessCode = kCode, .CertPin = broker->Certificate().pin};
  }
  std::unique_ptr<Mosquitto> broker;
  std::unique_ptr<ScriptedPrinter> printer;
  WatcherOptions opts;
};

TEST_F(WatcherLink, AsksForTheWholePictureAndFollowsReports) {
  start();
  printer->SetFull(
      {{"gcode_state", "RUNNING"},
       {"subtask_name", "benchy"},
       {"mc_percent", 41},
       {"fun", "0"},
       {"ams",
        {{"ams",
          {{{"id", "0"},
            {"tray", {{{"id", "0"}, {"tray_type", "PLA"}, {"tray_color", "FF0000FF"}, {"remain", 90}}}}}}}}}});
  Running r(record(), opts);
  ASSERT_TRUE(r.until([](const Status& s) { return s.Connected; }));
  Status s = r.w.Status();
  EXPECT_EQ(s.State, "printing");
  EXPECT_EQ(s.Job, "benchy");
  EXPECT_EQ(s.Progress, 41);
  EXPECT_TRUE(s.CanPrint && s.DeveloperKnown && s.HasAMS);
  EXPECT_EQ(s.Trays, (std::vector<Tray>{{0, "PLA", "FF0000", 90}}));
  EXPECT_EQ(printer->PushAlls(), 1);

  printer->Report({{"mc_percent", 42}});
  ASSERT_TRUE(r.until([](const Status& s) { return s.Progress == 42; }));
  EXPECT_EQ(r.w.Status().Trays.size(), 1u);  // the picture is kept

  // Commands go out on the request topic with their own sequence numbers.
  ASSERT_TRUE(r.w.request({{"print", {{"command", "ping"}, {"sequence_id", r.w.next()}}}}));
  ASSERT_TRUE(printer->WaitCommands(1, 5s));
  EXPECT_EQ(printer->Commands()[0]["command"], "ping");
  EXPECT_EQ(printer->Commands()[0]["sequence_id"], "2");  // "1" was the full-report request

  // A dropped link shows offline with its reason, and comes back.
  broker.reset();
  ASSERT_TRUE(r.until([](const Status& s) { return s.State == "offline" && !s.Error.empty(); }));
  EXPECT_EQ(r.w.Status().Trays.size(), 1u);
}

TEST_F(WatcherLink, APrinterThatReportsOnlyOnChangeStaysOnline) {
  start();
  opts.offlineAfter = 600ms;
  opts.askAfter = 150ms;
  printer->SetFull({{"gcode_state", "IDLE"}});
  Running r(record(), opts);
  ASSERT_TRUE(r.until([](const Status& s) { return s.Connected; }));
  // Nothing changes for longer than the offline time: the watcher asks again
  // and the printer stays connected.
  std::this_thread::sleep_for(opts.offlineAfter * 2);
  EXPECT_TRUE(r.w.Status().Connected);
  EXPECT_GE(printer->PushAlls(), 3);
}

TEST_F(WatcherLink, AConnectedPrinterWithoutReportsSaysSo) {
  // The broker takes the subscription (SUBACK 0x00) and delivers nothing.
  start("user bblp\ntopic write device/+/request\n");
  opts.offlineAfter = 300ms;
  Running r(record(), opts);
  ASSERT_TRUE(r.until([](const Status& s) { return s.Error == kNoReports; }));
  Status s = r.w.Status();
  EXPECT_EQ(s.State, "offline");
  EXPECT_FALSE(s.Connected);
  EXPECT_GE(printer->PushAlls(), 1);
}

TEST_F(WatcherLink, AWrongAccessCodeIsTheOfflineReason) {
  start();
  Printer p = record();
  p.AccessCode = "wrong";
  Running r(p, opts);
  ASSERT_TRUE(r.until([](const Status& s) { return !s.Error.empty(); }));
  EXPECT_EQ(r.w.Status().Error, RefusedAccessCode().Text());
  EXPECT_EQ(r.w.Status().State, "offline");
}

TEST(Watcher, PausesGrowAndAreNeverReset) {
  // Each connection logs in and is dropped by the broker soon after: long-
  // lived or not, the pauses grow 2, 4, 8, 12, 12 units.
  base::Mutex mu;
  std::vector<base::Clock::time_point> at;
  auto cert = test::MakeCert(kSerial);
  auto tls = net::TlsConfig::Server(cert.certPEM, cert.keyPEM);
  ASSERT_TRUE(tls);
  printer::ScriptedBroker b(
      [&](printer::BrokerPeer& p) {
        {
          base::MutexLock l(mu);
          at.push_back(base::Clock::now());
        }
        if (!p.ReadPacket()) return;
        p.Write(printer::connack(0));
        p.ReadPacket(1s);  // SUBSCRIBE
        p.ReadPacket(1s);  // the full-report request
      },
      *tls);
  const auto unit = 20ms;
  WatcherOptions o{.pause = unit, .maxPause = unit * 12};
  o.net.mqttPort = std::to_string(b.Port());
  Running r(Printer{.Host = "127.0.0.1", .Serial = kSerial, .AccessCode = kCode}, o);
  for (int i = 0; i < 100; i++) {
    {
      base::MutexLock l(mu);
      if (at.size() >= 6) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  base::MutexLock l(mu);
  ASSERT_GE(at.size(), 6u);
  const int want[] = {2, 4, 8, 12, 12};
  for (int i = 0; i < 5; i++) EXPECT_GE(at[i + 1] - at[i], unit * want[i]) << i;
  EXPECT_LT(at[5] - at[4], unit * 24);  // capped
}

}  // namespace
}  // namespace ovrin::bambu
