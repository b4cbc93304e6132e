// Printers through the runner loop and the development service, against
// mosquitto with a scripted printer and the implicit-FTPS peer as its
// storage (both with the printer's one certificate).
#include <unistd.h>

#include <gtest/gtest.h>
#include <zip.h>

#include "internal/approve/approve.h"
#include "internal/runner/printers.h"
#include "testing/runner_e2e_testing.h"
#include "tools/printer/ftps.h"
#include "tools/printer/mosquitto.h"
#include "tools/printer/printer.h"

namespace ovrin::runner::testing {
namespace {

const std::string kSerial = "01P00A123456789";
const std::string kCode = "12345678";

// A sliced file for a P1S: plate 1, red PLA, an hour and a half.
void sliced(const std::string& path, const std::string& gcode) {
  // The buffers given to zip_source_buffer are borrowed (last argument 0) and read when zip_close
  // writes the archive, so both must live until then: this text is static and gcode belongs to the
  // caller. The values come back in the question: 5400 seconds as "1 h 30 min", 12.4 as "12 g".
  static const std::string info = R"(<?xml version="1.0"?><config><plate><metadata key="index" value="1"/>)"
                                  R"(<metadata key="prediction" value="5400"/><metadata key="weight" value="12.4"/>)"
                                  R"(<metadata key="printer_model_id" value="C12"/>)"
                                  R"(<filament id="1" type="PLA" color="#FF0000" used_g="12.4"/></plate></config>)";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  zip_file_add(z, "Metadata/plate_1.gcode", zip_source_buffer(z, gcode.data(), gcode.size(), 0), 0);
  zip_file_add(z, "Metadata/slice_info.config", zip_source_buffer(z, info.data(), info.size(), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
}

// Tray 0 holds the wrong material and tray 1 the right one in a slightly different red (EE0000
// against the file's FF0000). A plan that picks tray 1 has therefore matched by type and accepted
// a close colour, not an equal one.
const json kLoaded = {{"gcode_state", "IDLE"},
                      {"fun", "0"},
                      {"ams",
                       {{"ams",
                         {{{"id", "0"},
                           {"tray",
                            {{{"id", "0"}, {"tray_type", "PETG"}, {"tray_color", "FFFFFFFF"}},
                             {{"id", "1"}, {"tray_type", "PLA"}, {"tray_color", "EE0000FF"}}}}}}}}}};

class Printers : public RunnerE2E {
 protected:
  void SetUp() override {
    RunnerE2E::SetUp();
    // The order matters: the storage peer presents the broker's certificate and the scripted
    // printer connects to the broker's plain port, so the broker has to run first. A broker that
    // cannot start skips the test, while a failure of the other two fails it.
    auto m = printer::Mosquitto::Start({.serial = kSerial, .accessCode = kCode});
    if (!m) GTEST_SKIP() << m.error().Text();
    broker = std::move(*m);
    auto f = printer::FtpsPeer::Start({.serial = kSerial, .accessCode = kCode, .cert = broker->Certificate()});
    ASSERT_TRUE(f) << f.error().Text();
    storage = std::move(*f);
    auto p = printer::ScriptedPrinter::Start(broker->PlainPort(), kSerial);
    ASSERT_TRUE(p) << p.error().Text();
    bot = std::move(*p);
    bot->SetFull(kLoaded);
    // Like a printer: the job shows as preparing once it is asked to start.
    bot->OnCommand([](printer::ScriptedPrinter& p, const json& cmd) {
      if (cmd["command"] == "project_file")
        p.Report({{"gcode_state", "PREPARE"}, {"subtask_name", cmd["subtask_name"]}});
    });

    timings = test::FastRunner();
    // The ports are known only once the peers are up, and run() copies nothing until it builds the
    // Runner from timings, so they have to be set here, before run(). The runner goes through the
    // TLS port; the scripted printer uses the plain one.
    timings.printers.net.mqttPort = std::to_string(broker->TlsPort());
    timings.printers.net.ftpsPort = std::to_string(storage->Port());
    timings.printers.startLimit = 10s;
    timings.reachable = 10s;
    // One pin is enough for the record because the broker and the storage share a certificate.
    ASSERT_TRUE(store->AddPrinter("Desk", "127.0.0.1", kSerial, kCode, "C12", broker->Certificate().pin));

    shop = root + "/shop";
    ASSERT_TRUE(base::fs::MakeDirs(shop));
    allow(shop, "shop");
    gcode = std::string(200000, 'G');
    // Overwrites the whole fill with a pattern that repeats every 43 bytes, from '0' to 'Z': byte
    // 0 is '0', byte 1 is '0' + 31 = 'O', byte 2 is '0' + 62 % 43 = 'C'. Bytes lost or moved in
    // the upload would then show in the comparison of the files.
    for (size_t i = 0; i < gcode.size(); i++) gcode[i] = char('0' + i * 31 % 43);
    sliced(shop + "/cube.gcode.3mf", gcode);
  }

  // Starts the loop and waits until the service shows the printer ready.
  std::unique_ptr<Running> run() {
    // The Runner is kept in the fixture because the returned Running works on it; a test's local
    // Running is destroyed first, before the fixture's members.
    r = std::make_unique<Runner>(*store, timings);
    auto running = start(*r);
    // EXPECT rather than ASSERT, as gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. After a timeout the test carries on with a recorded
    // failure.
    EXPECT_TRUE(svc.WaitFor(
        [&] {
          auto d = svc.Devices(token);
          return d.size() == 1 && d[0].CanPrint;
        },
        20s));
    return running;
  }
  int64_t print(const std::string& file) {
    return enqueue({.Folder = "shop", .Kind = "print", .Device = kSerial, .File = file});
  }
  std::optional<devservice::ApprovalRecord> asked(int64_t task) {
    std::optional<devservice::ApprovalRecord> found;
    // The result of the wait is ignored: on a timeout found is still empty, which callers check
    // with ASSERT_TRUE. Matching on both task and "pending" keeps questions of earlier tasks,
    // already answered, from being returned.
    svc.WaitFor(
        [&] {
          for (auto& a : svc.Approvals()) {
            if (a.task == task && a.status == "pending") found = a;
          }
          return found.has_value();
        },
        20s);
    return found;
  }
  std::vector<json> started() {
    std::vector<json> out;
    for (auto& c : bot->Commands()) {
      if (c["command"] == "project_file") out.push_back(c);
    }
    return out;
  }

  std::unique_ptr<printer::Mosquitto> broker;
  std::unique_ptr<printer::FtpsPeer> storage;
  std::unique_ptr<printer::ScriptedPrinter> bot;
  Timings timings;
  std::unique_ptr<Runner> r;
  std::string shop, gcode;
};

TEST_F(Printers, PrintsWhatTheUserAgreedTo) {
  auto running = run();
  auto d = svc.Devices(token);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], (api::Device{.Kind = "printer",
                               .Identifier = kSerial,
                               .Name = "Desk",
                               .Model = "P1S",
                               .CanPrint = true,
                               .Status = "idle"}));
  EXPECT_TRUE(test::Eventually([&] { return r->State().Printers == d; }));

  int64_t id = print("cube.gcode.3mf");
  auto q = asked(id);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tool, "print");
  // rfind with position 0 can match only at the start, so this tests for a prefix; what follows
  // the colon is left open.
  EXPECT_EQ(q->key.rfind("print-" + std::to_string(id) + ":", 0), 0u) << q->key;
  EXPECT_EQ(json::parse(q->input), json::parse(R"({"printer":"Desk","file":"cube.gcode.3mf","plate":1,
      "time":"1 h 30 min","filament":"PLA from AMS slot 2","weight":"12 g"})"));
  // With the question still open, no start command may have reached the printer. Checking after
  // the answer could not tell a print started too early from one started on the yes.
  EXPECT_TRUE(started().empty());
  ASSERT_TRUE(svc.AnswerApproval(q->id, true));

  auto o = outcome(id);
  EXPECT_EQ(o.Status, "succeeded") << o.Error;
  EXPECT_EQ(o.Result,
            "Printing cube on Desk. The slicer expects it to take 1 h 30 min. Its progress shows on the printer in "
            "Ovrin, and you hear when it ends.");
  auto evs = events(id);
  EXPECT_TRUE(hasEvent(evs, "notice", "Desk is ready for cube."));
  EXPECT_TRUE(hasEvent(evs, "notice", "Sending cube.gcode.3mf to the printer."));
  EXPECT_TRUE(hasEvent(evs, "notice", "Starting the print."));
  EXPECT_EQ(*base::fs::ReadFile(storage->Folder() + "/cube.gcode.3mf"), *base::fs::ReadFile(shop + "/cube.gcode.3mf"));
  EXPECT_EQ(storage->Resumed(), 1);
  auto cmds = started();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["url"], "file:///sdcard/cube.gcode.3mf");
  EXPECT_EQ(cmds[0]["subtask_name"], "cube");
  EXPECT_EQ(cmds[0]["md5"], bambu::Inspect(shop + "/cube.gcode.3mf")->MD5);
  EXPECT_EQ(cmds[0]["use_ams"], true);
  // The command counts trays from 0 and the question counts slots from 1, so "AMS slot 2" above
  // and tray 1 here are the same spool.
  EXPECT_EQ(cmds[0]["ams_mapping"], json::array({1}));
  // The printer's new state reaches the service without waiting for the refresh.
  EXPECT_TRUE(svc.WaitFor([&] { return svc.Devices(token)[0].Status == "preparing"; }, 10s));
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

TEST_F(Printers, NothingIsPrintedWithoutAYes) {
  auto running = run();
  // A no.
  int64_t no = print("cube.gcode.3mf");
  auto q = asked(no);
  ASSERT_TRUE(q);
  ASSERT_TRUE(svc.AnswerApproval(q->id, false));
  auto o = outcome(no);
  EXPECT_EQ(o.Status, "cancelled");
  EXPECT_EQ(o.Result, "Not printed: you said no.");

  // A yes after the printer was given another job.
  int64_t late = print("cube.gcode.3mf");
  q = asked(late);
  ASSERT_TRUE(q);
  bot->Report({{"gcode_state", "RUNNING"}, {"subtask_name", "bracket"}});
  // Waiting until the service shows "printing" proves that the watcher has taken in the new job.
  // Without it the yes could arrive while the runner still sees an idle printer, and the print
  // would go ahead.
  ASSERT_TRUE(svc.WaitFor([&] { return svc.Devices(token)[0].Status == "printing"; }, 10s));
  ASSERT_TRUE(svc.AnswerApproval(q->id, true));
  o = outcome(late);
  EXPECT_EQ(o.Status, "failed");
  EXPECT_EQ(o.Error, "Not printed: the printer changed while you were asked. The printer is busy with \"bracket\".");

  // Busy already: the plan's problems, and nobody is asked.
  int64_t busy = print("cube.gcode.3mf");
  o = outcome(busy);
  EXPECT_EQ(o.Error, "Not printed. The printer is busy with \"bracket\".");

  // Files that are not the work's own.
  sliced(root + "/x.gcode.3mf", gcode);
  // The link lies inside the work folder but its target does not, so a check of the written path
  // alone would let it through.
  ASSERT_EQ(::symlink((root + "/x.gcode.3mf").c_str(), (shop + "/link.gcode.3mf").c_str()), 0);
  struct {
    std::string file, err;
  } bad[] = {
      {"../x.gcode.3mf", "../x.gcode.3mf is outside this work's folder"},
      {"link.gcode.3mf", "link.gcode.3mf is outside this work's folder"},
      {"/tmp/x.3mf", "no file to print"},
  };
  // The printer is still busy with "bracket" here, yet each task fails with the file's own error,
  // which shows that the file is judged before the printer's state.
  for (auto& b : bad) {
    o = outcome(print(b.file));
    EXPECT_EQ(o.Status, "failed");
    EXPECT_EQ(o.Error, b.err);
  }
  o = outcome(enqueue({.Kind = "print", .Device = "01S00NOTHERE", .File = "cube.gcode.3mf"}));
  EXPECT_EQ(o.Error, "this printer is no longer set up on this machine");

  EXPECT_TRUE(started().empty());
  EXPECT_EQ(storage->Resumed(), 0);
  // Two questions for the whole test: the one answered no and the one answered too late. The busy
  // printer, the bad files and the unknown serial end their tasks before anyone is asked.
  EXPECT_EQ(svc.Approvals().size(), 2u);
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

TEST_F(Printers, AFailedReportIsSentAgainAtTheNextTick) {
  auto running = run();
  int before = svc.DeviceReports(token);
  // The fault has to be in place before the state changes, so that the send it spoils is the one
  // carrying the new state. It applies once, and the next attempt gets through.
  svc.InjectFault({.method = "PUT", .path = "/devices", .count = 1, .status = 503});
  bot->Report({{"gcode_state", "PAUSE"}, {"subtask_name", "cube"}});
  ASSERT_TRUE(svc.WaitFor([&] { return svc.Devices(token)[0].Status == "paused"; }, 10s));
  std::vector<int> statuses;
  for (auto& q : svc.Requests()) {
    if (q.method == "PUT" && base::EndsWith(q.path, "/devices")) statuses.push_back(q.status);
  }
  ASSERT_GE(statuses.size(), 2u);
  // The last two sends must be the refused one and its repeat, in that order; earlier sends, from
  // before the fault, may precede them.
  EXPECT_EQ(statuses[statuses.size() - 2], 503);
  EXPECT_EQ(statuses.back(), 204);
  // An unchanged list is not sent again before the refresh is due.
  int after = svc.DeviceReports(token);
  EXPECT_GT(after, before);
  // Four intervals give the loop several chances to send the list again, so an equal count means
  // it held back and not that it had no turn.
  std::this_thread::sleep_for(timings.devicesInterval * 4);
  EXPECT_EQ(svc.DeviceReports(token), after);
}

TEST_F(Printers, AddingAPrinterIdentifiesAndNamesIt) {
  bambu::Network net;
  net.mqttPort = std::to_string(broker->TlsPort());
  auto ctx = base::Context::Background();
  // As discovered: the announced name and model code are kept.
  auto p = AddPrinter(ctx, *store, " 127.0.0.1 ", " " + kCode + "\n", "Workshop", "C11", net);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, (config::Printer{"Workshop", "127.0.0.1", kSerial, kCode, "C11", broker->Certificate().pin}));
  // Typed: named after the model it turns out to be.
  p = AddPrinter(ctx, *store, "127.0.0.1", kCode, "  ", "", net);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Name, "P1S");
  // SetUp already saved a printer with this serial, so both calls above replaced that record
  // instead of adding one. The name of blanks counted as empty.
  EXPECT_EQ(store->Load()->Printers.size(), 1u);  // the same printer, replaced

  EXPECT_EQ(AddPrinter(ctx, *store, " ", kCode, "", "", net).error().Text(),
            "a printer needs its address and the access code shown on its screen");
  auto wrong = AddPrinter(ctx, *store, "127.0.0.1", "87654321", "", "", net);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), bambu::RefusedAccessCode())) << wrong.error().Text();
}

TEST(PrinterRegistry, FollowsTheConfiguration) {
  bambu::WatcherOptions opts;
  opts.net.mqttPort = std::to_string(printer::FreePort());  // nobody answers
  printers reg(opts);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  config::Printer a{"A", "127.0.0.1", "01P00A1", "11111111", "C12", ""};
  config::Printer b{"B", "127.0.0.1", "01S00B2", "22222222", "", ""};
  // Passed in the order B, A, so finding A first in devices() shows sorting and not the order of
  // the configuration.
  reg.sync(ctx, {b, a});
  // Holding this copy keeps the first watcher alive after the registry lets go of it. Its address
  // cannot be reused meanwhile, which makes the pointer comparisons below reliable.
  auto first = reg.get(a.Serial);
  ASSERT_TRUE(first);
  auto devices = reg.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Name, "A");
  EXPECT_EQ(devices[0].Status, "offline");
  EXPECT_FALSE(devices[0].CanPrint);

  reg.sync(ctx, {a, b});
  EXPECT_EQ(reg.get(a.Serial)->watcher, first->watcher);  // unchanged: kept
  a.AccessCode = "33333333";
  reg.sync(ctx, {a, b});
  EXPECT_NE(reg.get(a.Serial)->watcher, first->watcher);  // a new code: a new watcher
  EXPECT_EQ(reg.get(a.Serial)->printer.AccessCode, "33333333");
  reg.sync(ctx, {a});
  EXPECT_FALSE(reg.get(b.Serial));

  // A watcher of a loop that ended is started again under the next loop.
  auto before = reg.get(a.Serial)->watcher;
  // The record stays the same across this step, so only the ended context can make the next sync
  // replace the watcher.
  cancel();
  auto [next, endNext] = base::WithCancel(base::Context::Background());
  reg.sync(next, {a});
  EXPECT_NE(reg.get(a.Serial)->watcher, before);
  endNext();
}

}  // namespace
}  // namespace ovrin::runner::testing
