// Upload against the implicit-FTPS peer, and the print start against
// mosquitto with the scripted printer.
#include <gtest/gtest.h>

#include "internal/bambu/print.h"
#include "internal/base/fs.h"
#include "testing/temp_dir_testing.h"
#include "tools/printer/ftps.h"
#include "tools/printer/mosquitto.h"
#include "tools/printer/printer.h"

namespace ovrin::bambu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = base::fs;

// The broker, the scripted printer and the watchers all get this serial, because the watcher
// subscribes to and publishes on topics built from it.
const std::string kSerial = "01P00A123456789";
const std::string kCode = "12345678";

// Runs Watcher::Upload against a local FTPS peer. The watcher is never run, since an upload needs
// no MQTT connection.
class Storage : public testing::Test {
 protected:
  void SetUp() override {
    local = dir + "/part.gcode.3mf";
    // The length matters: UploadFailures expects 1234 in its texts, and 1233 where sizeDelta is
    // -1.
    std::string body(1234, 'x');
    for (size_t i = 0; i < body.size(); i++) body[i] = char('a' + i % 26);
    ASSERT_TRUE(fs::WriteFile(local, body));
  }
  Result<void> upload(printer::FtpsOptions o, const std::string& code = kCode, bool pinned = true) {
    auto peer = printer::FtpsPeer::Start(o);
    if (!peer) return base::Fail(peer.error());
    // Kept in the fixture so that a test can question the peer after the upload. The next upload
    // replaces it, so checks on one peer come before another call.
    this->peer = std::move(*peer);
    WatcherOptions w;
    w.net.ftpsPort = std::to_string(this->peer->Port());
    // "0000" can never equal a SHA-256 in hexadecimal, so an unpinned case fails the check that
    // follows the handshake.
    Watcher watcher(Printer{.Host = "127.0.0.1",
                            .Serial = kSerial,
                            .AccessCode = code,
                            .CertPin = pinned ? this->peer->Certificate().pin : "0000"},
                    w);
    return watcher.Upload(base::Context::Background(), local, "part.gcode.3mf");
  }
  test::TempDir tmp{"upload-test-"};
  // Must stay below tmp: members are initialised in the order of declaration, and this reads
  // tmp.path.
  const std::string dir = tmp.path;
  std::string local;
  std::unique_ptr<printer::FtpsPeer> peer;
};

TEST_F(Storage, UploadsOverAResumedSessionAndChecksTheSize) {
  // Large enough that a close with the peer's session tickets still unread
  // (a reset) would cut it short.
  std::string body(300000, '\0');
  // The values run 0, 138, 25 and so on and repeat only after 251 bytes, so a lost or shifted
  // block shows in the comparison below.
  for (size_t i = 0; i < body.size(); i++) body[i] = char(i * 7919 % 251);
  ASSERT_TRUE(fs::WriteFile(local, body));
  // The peer names another address in its PASV answer: the data connection
  // still goes to the printer's host.
  auto r = upload({.pasvAddress = "10,9,8,7"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(peer->Refused(), 0);
  // The one resumption is the data connection taking up the control connection's session; both use
  // the same TLS settings.
  EXPECT_EQ(peer->Resumed(), 1);
  EXPECT_EQ(*fs::ReadFile(peer->Folder() + "/part.gcode.3mf"), *fs::ReadFile(local));
  // Another answer than 226 after the transfer is fine when the size is right.
  EXPECT_TRUE(upload({.afterTransfer = "250 Whatever."}));
}

TEST_F(Storage, UploadFailures) {
  struct Case {
    printer::FtpsOptions opts;
    std::string code;
    bool pinned;
    // Only the start of the expected text, so a case may stop in the middle of a quoted reply, as
    // the one without numbers does.
    std::string err;
  } cases[] = {
      {{.sizeDelta = -1}, kCode, true, "the printer holds 1233 bytes of the file, not 1234"},
      {{}, "wrong", true, "the printer's storage refused the access code"},
      {{.garbageFor = "PASV"},
       kCode,
       true,
       "the printer's storage answered PASV: short response: \"garbage \\x01 here\""},
      {{.garbageFor = "PBSZ"},
       kCode,
       true,
       "the printer's storage answered PBSZ: short response: \"garbage \\x01 here\""},
      {{.pasvAddress = "no numbers"},
       kCode,
       true,
       "the printer's storage gave no address: \"227 Entering Passive Mode (no numbers,"},
      {{.cutAfter = 100}, kCode, true, "the printer holds 100 bytes of the file, not 1234"},
      {{},
       kCode,
       false,
       "the printer's storage cannot be reached: the printer at this address is not the one that was added"},
  };
  for (auto& c : cases) {
    auto r = upload(c.opts, c.code, c.pinned);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text().rfind(c.err, 0), 0u) << r.error().Text();
    // The access code of the second case is "wrong", and an error must not repeat it.
    EXPECT_EQ(r.error().Text().find("wrong"), std::string::npos);
  }
}

// Puts a mosquitto broker between the two sides: the scripted printer uses its plain port, the
// watcher its TLS port with the broker's certificate pinned. The watcher runs on a thread of its
// own.
class Printing : public testing::Test {
 protected:
  void SetUp() override {
    auto m = printer::Mosquitto::Start({.serial = kSerial, .accessCode = kCode});
    // Without a broker the tests are skipped, not failed. TearDown still runs then, which is why
    // it tests stop first.
    if (!m) GTEST_SKIP() << m.error().Text();
    broker = std::move(*m);
    auto p = printer::ScriptedPrinter::Start(broker->PlainPort(), kSerial);
    ASSERT_TRUE(p) << p.error().Text();
    printer = std::move(*p);
    printer->SetFull({{"gcode_state", "IDLE"}});
    opts.net.mqttPort = std::to_string(broker->TlsPort());
    // The case in which nothing starts has to wait this out. Its error text says 90 seconds all
    // the same.
    opts.startLimit = 3s;
  }
  // Cancels before joining, because Run returns only when its context is done. A test may have
  // joined already, hence the check.
  void TearDown() override {
    if (stop) stop();
    if (thread.joinable()) thread.join();
  }
  // Starts a new watcher and waits up to 10 seconds (500 times 20 ms) for it to connect. An
  // earlier one must be stopped and joined first, since its thread still uses the object replaced
  // here. It returns even when the wait was in vain.
  Watcher& watch() {
    watcher = std::make_unique<Watcher>(
        Printer{.Host = "127.0.0.1", .Serial = kSerial, .AccessCode = kCode, .CertPin = broker->Certificate().pin},
        opts);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    thread = std::jthread([this, c = c] { watcher->Run(c); });
    auto [changed, remove] = watcher->Subscribe();
    // Connected turns true with the first status report, not with the MQTT link. Status is read
    // before each wait, so a report that came before Subscribe is not missed.
    for (int i = 0; i < 500 && !watcher->Status().Connected; i++) changed.Wait(20ms);
    remove();
    return *watcher;
  }
  Result<void> start(Watcher& w) {
    Plan plan =
        w.Status().Plan(Project{.Plate = 1, .Gcode = "Metadata/plate_1.gcode", .MD5 = "AB"}, ModelOf(kSerial, ""));
    return w.Start(base::Context::Background(), plan, ModelOf(kSerial, ""), "benchy.gcode.3mf", "benchy");
  }
  std::unique_ptr<printer::Mosquitto> broker;
  std::unique_ptr<printer::ScriptedPrinter> printer;
  WatcherOptions opts;
  std::unique_ptr<Watcher> watcher;
  base::CancelFunc stop;
  std::jthread thread;
};

TEST_F(Printing, StartsWhenThePrinterShowsThisJob) {
  printer->OnCommand([](printer::ScriptedPrinter& p, const json& cmd) {
    if (cmd["command"] != "project_file") return;
    // First a failure of an older job, which must not end the wait, then this job.
    p.Report({{"gcode_state", "FAILED"}, {"subtask_name", "older"}, {"print_error", 1}});
    p.Report({{"gcode_state", "RUNNING"}, {"subtask_name", "older"}});
    p.Report({{"gcode_state", "PREPARE"}, {"subtask_name", cmd["subtask_name"]}});
  });
  Watcher& w = watch();
  ASSERT_TRUE(w.Status().Connected);
  auto r = start(w);
  ASSERT_TRUE(r) << r.error().Text();
  auto cmds = printer->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["url"], "file:///sdcard/benchy.gcode.3mf");
  // Number 1 went to the pushall request that the watcher sends once it has subscribed.
  EXPECT_EQ(cmds[0]["sequence_id"], "2");
  // The full report holds only an idle state and no trays, so there is no AMS to print from.
  EXPECT_EQ(cmds[0]["use_ams"], false);
}

TEST_F(Printing, SaysWhyItDidNotStart) {
  // The three ways to fail: a reply that refuses the command, a status that shows this very job as
  // failed, and no sign of this job before the limit.
  struct Case {
    std::function<void(printer::ScriptedPrinter&, const json&)> answer;
    std::string err;
  } cases[] = {
      {[](printer::ScriptedPrinter& p, const json&) {
         p.Report({{"command", "project_file"}, {"result", "FAILED"}, {"reason", "could not verify the file"}});
       },
       "the printer refused to start the print: could not verify the file. It accepts prints from Ovrin only in LAN "
       "Only mode with Developer Mode on"},
      {[](printer::ScriptedPrinter& p, const json& cmd) {
         p.Report({{"gcode_state", "FAILED"}, {"subtask_name", cmd["subtask_name"]}, {"print_error", 0x0500400e}});
       },
       "the printer refused to start the print: The printer reports error 0500400E.. It accepts prints from Ovrin "
       "only in LAN Only mode with Developer Mode on"},
      {[](printer::ScriptedPrinter& p, const json&) {
         // Neither report counts as a start: a successful reply only acknowledges the command, and
         // the running job has another name.
         p.Report({{"command", "project_file"}, {"result", "success"}});
         p.Report({{"gcode_state", "RUNNING"}, {"subtask_name", "another"}});
       },
       "the printer did not start within 90 seconds; look at its screen"},
  };
  for (auto& c : cases) {
    printer->OnCommand([&](printer::ScriptedPrinter& p, const json& cmd) {
      if (cmd["command"] == "project_file") c.answer(p, cmd);
    });
    Watcher& w = watch();
    auto r = start(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    // The thread has to end here, before the next round's watch() destroys the watcher it runs.
    stop();
    thread.join();
    printer->Report({{"gcode_state", "IDLE"}});
  }
  // Never run, so it has no client and its requests fail at once.
  Watcher idle(Printer{.Serial = kSerial}, opts);
  EXPECT_EQ(start(idle).error().Text(), "the printer is not connected");
  // This watcher is not connected either, yet the model's error comes back: the model is checked
  // first.
  EXPECT_EQ(idle.Start(base::Context::Background(), Plan{}, ModelOf("", "O1D"), "a", "a").error().Text(),
            "Ovrin does not start prints on the H2D yet");
}

}  // namespace
}  // namespace ovrin::bambu
