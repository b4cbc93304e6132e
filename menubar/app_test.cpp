// The windowed application against the development service, on Qt's
// offscreen platform: launch, pairing, disconnecting, server switches, the
// instance lock, quitting with a task running, and the approval inbox.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QImage>
#include <QLabel>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/mc/mc.h"
#include "internal/terminal/browser_peer_testing.h"
#include "menubar/lifecycle.h"
#include "menubar/platform.h"
#include "menubar/tray_icon.h"
#include "menubar/ui_testing.h"
#include "testing/runner_e2e_testing.h"
#include "tools/devservice/relay.h"
#include "tools/printer/mosquitto.h"

namespace ovrin::menubar {
namespace {

using namespace testing;
using runner::testing::json;
using runner::testing::RunnerE2E;

// Runs an application against the development service, with a TestDesktop that records what it is
// asked to show, open, copy or notify. Tests act by pressing buttons or calling the panel's
// handlers, then use pump to wait for a condition on the panel, the store or the service. Timings
// may be changed by building the application in the test instead of calling launch.
class AppTest : public RunnerE2E {
 protected:
  // The panel and the desktop are declared before the application built from them; members are
  // destroyed in reverse order, so they outlast it.
  panel p;
  TestDesktop desktop;
  std::unique_ptr<app> a;

  // A server or configuration folder from the developer's own environment must not reach the test,
  // so the one is unset and the other points into the test's home. Storing an account makes the
  // test start as a paired computer; tests of pairing call unpair first.
  void SetUp() override {
    RunnerE2E::SetUp();
    ::unsetenv("OVRIN_SERVER");
    ::setenv("XDG_CONFIG_HOME", (userHome + "/.config").c_str(), 1);
    ASSERT_TRUE(store->Update([](config::Config& c) -> base::Result<void> {
      c.Account = "dev@example.com";
      return base::Ok();
    }));
  }
  // The application is stopped and destroyed before the base fixture is torn down. Some tests have
  // already called stop, so stop has to bear a second call.
  void TearDown() override {
    if (a) a->stop();
    a.reset();
    RunnerE2E::TearDown();
  }
  // Shortens the waits so that a test takes moments: a pairing interval of 1 from the service
  // becomes a poll after 20 ms. quitWait stays long, as stopping a running task needs real time.
  static AppTimings fastApp() {
    AppTimings t;
    t.supervise = 20ms;
    t.watch = 30ms;
    t.pairingUnit = 20ms;
    t.quitWait = 20s;
    t.runner = test::FastRunner();
    return t;
  }
  void launch() {
    a = std::make_unique<app>(p, *store, desktop, fastApp());
    ASSERT_TRUE(a->ready());
  }
  // Clears the token and the account but keeps the server, so the computer is unpaired yet still
  // knows where it would connect.
  void unpair() {
    ASSERT_TRUE(store->Update([](config::Config& c) -> base::Result<void> {
      c.Token.clear();
      c.Account.clear();
      return base::Ok();
    }));
  }
  QWidget* win() { return desktop.Window(); }
  // Loads the store afresh at each call, so checks see what was saved and not what the panel
  // shows. A load that fails reads as an empty configuration.
  config::Config cfg() { return store->Load().value_or(config::Config{}); }
  // A task whose agent works until it is stopped.
  int64_t longTask(int64_t thread = 1) {
    // The agent prints its session line, is set to exit on an interrupt, and otherwise sleeps for
    // 60 s, far longer than the tests wait.
    script("wait", {sessionLine("sess-w"), {{"sigint", "exit"}}, {{"sleep_ms", 60000}}});
    int64_t id = enqueue({.ThreadID = thread, .Prompt = "wait for me"});
    // Returns once the application lists a task and the agent has really started. The count must
    // be exactly 1, so this suits the first agent run of a test.
    EXPECT_TRUE(pump([&] { return !a->work().State().Tasks.empty() && agentRuns() == 1; }));
    return id;
  }
};

TEST_F(AppTest, AFreshHomeShowsThePanelAndAPairedOneStartsHidden) {
  launch();
  EXPECT_TRUE(desktop.TrayShown());
  EXPECT_FALSE(desktop.WindowVisible());
  EXPECT_EQ(win()->windowTitle().toStdString(), "Ovrin Runner");
  EXPECT_EQ(win()->size(), QSize(400, 560));
  // The runner goes online although the window has not been shown.
  EXPECT_TRUE(pump([&] { return p.online.Peek(); }));
  // Clicking outside hides it; the tray item toggles it.
  a->show();
  EXPECT_TRUE(desktop.WindowVisible());
  desktop.HideWindow();
  EXPECT_FALSE(desktop.WindowVisible());
  // Closing hides it unless the application is quitting.
  a->show();
  win()->close();
  EXPECT_FALSE(desktop.WindowVisible());
  a->stop();
  a.reset();

  // The first application is gone by now, so the second has the store to itself. It gets a panel
  // and a desktop of its own, so that nothing the first one showed can satisfy the checks.
  unpair();
  panel fresh;
  TestDesktop d2;
  app b(fresh, *store, d2, fastApp());
  ASSERT_TRUE(b.ready());
  EXPECT_TRUE(d2.WindowVisible());
  EXPECT_TRUE(find(d2.Window(), "Connect"));
  b.stop();
}

TEST_F(AppTest, WithoutATrayTheWindowOpensAndStaysReachable) {
  desktop.tray = false;
  launch();
  EXPECT_FALSE(desktop.TrayShown());
  EXPECT_TRUE(desktop.WindowVisible());
  ASSERT_TRUE(win()->windowFlags() & Qt::Window);
  // Qt::Tool includes the Qt::Window bit, so the check above would pass for a tool window too;
  // this one rules that out.
  EXPECT_FALSE(win()->windowFlags().testFlag(Qt::Tool));
}

TEST_F(AppTest, PairsThroughOVRIN_SERVER) {
  unpair();
  // The stored server differs from the one in the environment. The pairing must go to the latter,
  // and the checks at the end expect it to have replaced the stored one.
  ASSERT_TRUE(store->Update([](config::Config& c) -> base::Result<void> {
    c.Server = "https://ovrin.example";
    return base::Ok();
  }));
  ::setenv("OVRIN_SERVER", svc.URL().c_str(), 1);
  // Holding the answer back for 300 ms keeps the \"...\" on the panel long enough to be seen
  // before the code arrives.
  svc.InjectFault({.method = "POST", .path = "/pairings", .delay = 300ms});
  launch();
  ASSERT_TRUE(press(win(), "Connect"));
  EXPECT_TRUE(pump([&] { return p.code.Peek() == "..."; }));
  EXPECT_TRUE(find<QLabel>(win(), "..."));
  ASSERT_TRUE(pump([&] { return svc.PendingUserCode().has_value() && p.code.Peek() == *svc.PendingUserCode(); }));
  // Kept in a local because the panel empties its code once the pairing is done.
  std::string code = p.code.Peek();
  EXPECT_TRUE(find<QLabel>(win(), code));
  EXPECT_EQ(desktop.Copied(), std::vector<std::string>{code});
  ASSERT_TRUE(pump([&] { return !desktop.Opened().empty(); }));
  auto opened = desktop.Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find(svc.URL()), std::string::npos);
  ASSERT_TRUE(svc.ConfirmPairing(code));
  // Connected within one poll of the pairing (interval 1 × 20 ms here).
  ASSERT_TRUE(pump([&] { return !p.account.Peek().empty(); }, 2s));
  EXPECT_EQ(p.code.Peek(), "");
  EXPECT_EQ(cfg().Server, svc.URL());
  EXPECT_TRUE(cfg().Paired());
  EXPECT_TRUE(desktop.WindowVisible());
  EXPECT_TRUE(pump([&] { return p.online.Peek(); }));
  EXPECT_TRUE(svc.Violations().empty());
}

// A server the user typed hands out the pairing page before any trust: only a
// web address goes to the opener; anything else, and a page the opener could
// not open, is shown for the user to open by hand, and goes with the code.
TEST_F(AppTest, OnlyAWebPageIsOpenedForPairing) {
  unpair();
  ::setenv("OVRIN_SERVER", svc.URL().c_str(), 1);
  std::vector<std::string> logged;
  base::Mutex logMu;
  // Lines may be logged from threads other than the test's, so the sink takes a lock for each one.
  auto oldSink = base::SetLogSink([&](std::string_view line) {
    base::MutexLock l(logMu);
    logged.emplace_back(line);
  });
  launch();
  struct Case {
    std::string page;
    // opens says whether the page may go to the opener, refused whether the panel must say that it
    // was turned down. A web page that the opener fails on is shown for opening by hand too, but
    // with refused false.
    bool opens, refused;
  };
  // An opener run as a command would take the first for an option. The next three have a scheme,
  // but not one of a web address.
  const Case cases[] = {
      {"--version", false, true},
      {"file:///etc/passwd", false, true},
      {"x-probe-handler://run?cmd=id", false, true},
      {"javascript:alert(1)", false, true},
      {"http://127.0.0.1:9/pair?code=BCDF-1234", true, false},
  };
  for (bool failing : {false, true}) {
    for (auto& c : cases) {
      // Pages that are not web addresses do not get as far as the opener, so its failing changes
      // nothing for them. That makes six pairings: five with a working opener and one with a
      // failing one.
      if (failing && !c.opens) continue;
      desktop.SetOpenFails(failing);
      // A fault left from the last round, such as the held poll, would otherwise mix with those of
      // this round.
      svc.ClearFaults();
      svc.InjectFault({.method = "POST",
                       .path = "/pairings",
                       .status = 200,
                       .body = json{{"data",
                                     {{"device_code", "dc"},
                                      {"user_code", "BCDF-1234"},
                                      {"verification_url", c.page},
                                      {"interval", 1},
                                      {"expires_in", 60}}}}
                                   .dump()});
      // The poll is held, so that the code is on the panel for a while.
      svc.InjectFault({.method = "POST", .path = "/pairings/token", .delay = 500ms});
      // The desktop's list of opened pages grows over the rounds, so each round compares with the
      // count at its start.
      size_t before = desktop.Opened().size();
      ASSERT_TRUE(press(win(), "Connect")) << c.page;
      ASSERT_TRUE(pump([&] { return p.code.Peek() == "BCDF-1234"; })) << c.page;
      bool byHand = !c.opens || failing;
      if (byHand) {
        ASSERT_TRUE(pump([&] { return p.pairPage.Peek() == c.page; })) << c.page;
        EXPECT_EQ(p.pairRefused.Peek(), c.refused);
        EXPECT_TRUE(find<QLabel>(win(), c.page)) << c.page;
        EXPECT_TRUE(find<QLabel>(win(), p.pairingNote())) << c.page;
      }
      // A page to open by hand is told through pairPage and pairRefused; the problem line stays
      // free for the pairing's own failure.
      EXPECT_EQ(p.problem.Peek(), "") << c.page;
      // The service does not know the device code: the pairing ends, and
      // what the panel said of the page goes with it.
      ASSERT_TRUE(pump([&] { return p.code.Peek().empty() && !p.problem.Peek().empty(); })) << c.page;
      EXPECT_EQ(p.pairPage.Peek(), "");
      EXPECT_FALSE(p.pairRefused.Peek());
      auto opened = desktop.Opened();
      // One more page for the web address while the opener works; no more for a refused page or a
      // failing opener.
      EXPECT_EQ(opened.size(), before + (c.opens && !failing ? 1 : 0)) << c.page;
      for (auto& o : opened) EXPECT_TRUE(webAddress(o)) << o;
      // The next round expects an empty problem while its code is shown and then waits for a new
      // one, so this round's text must go.
      p.problem.Set("");
    }
  }
  // The sink refers to the locals above, so the old one is put back before they go out of scope.
  base::SetLogSink(oldSink);
  base::MutexLock l(logMu);
  auto said = [&](const std::string& text) {
    return std::any_of(logged.begin(), logged.end(), [&](auto& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(said("the pairing page \"x-probe-handler://run?cmd=id\" is not a web address, so it was not opened"));
  EXPECT_TRUE(said("the browser could not be opened for the pairing page: xdg-open ended with exit status 4"));
}

TEST_F(AppTest, PairingWithASetAsideServerNeedsNoBrowser) {
  // The working pairing is set aside and an unpaired server put in its place. The server and token
  // are copied into Away before they are overwritten.
  ASSERT_TRUE(store->Update([&](config::Config& c) -> base::Result<void> {
    c.Away = {{c.Server, c.Token, "mac", "dev@example.com"}};
    c.Server = "https://ovrin.example";
    c.Token.clear();
    return base::Ok();
  }));
  launch();
  ASSERT_TRUE(press(win(), "Change server"));
  p.address.Set(svc.URL());
  ASSERT_TRUE(press(win(), "Connect"));
  ASSERT_TRUE(pump([&] { return p.account.Peek() == "dev@example.com"; }));
  EXPECT_FALSE(p.picking.Peek());
  // The token set aside was taken up again, so no pairing page was needed.
  EXPECT_TRUE(desktop.Opened().empty());
  EXPECT_EQ(cfg().Server, svc.URL());
  EXPECT_TRUE(pump([&] { return p.online.Peek(); }));
}

TEST_F(AppTest, BadServerAddressesShowTheirErrors) {
  unpair();
  launch();
  struct Case {
    std::string typed, want;
  };
  // Plain http is refused for a named host, although the service that the other tests use on this
  // machine has an http address and is accepted.
  const Case cases[] = {
      {"http://ovrin.example", "the server address must start with https://"},
      {"ftp://ovrin.example", "the server address must start with https://"},
      {"https://with space.example", "\"https://with space.example\" is not a web address"},
  };
  for (auto& c : cases) {
    // Emptied first, as the wait below would otherwise be satisfied by the message of the case
    // before.
    p.problem.Set("");
    p.picking.Set(true);
    p.address.Set(c.typed);
    ASSERT_TRUE(press(win(), "Connect"));
    EXPECT_TRUE(pump([&] { return !p.problem.Peek().empty(); })) << c.typed;
    EXPECT_EQ(p.problem.Peek(), c.want);
  }
}

TEST_F(AppTest, DisconnectingWhileTheServiceIsAwayChangesNothing) {
  launch();
  ASSERT_TRUE(pump([&] { return p.online.Peek(); }));
  svc.InjectFault({.method = "DELETE", .path = "", .count = 4, .drop = true});
  // Asked first; Cancel, the default, changes nothing.
  ASSERT_TRUE(press(win(), "Disconnect"));
  ASSERT_EQ(desktop.messages.size(), 1u);
  EXPECT_EQ(desktop.messages[0].message, "Disconnect this computer from dev@example.com on " +
                                             svc.URL().substr(std::string("http://").size()) + "?");
  EXPECT_EQ(desktop.messages[0].buttons, (std::vector<std::string>{"Cancel", "Disconnect"}));
  EXPECT_EQ(desktop.messages[0].defaultButton, 0);
  // A condition that stays false makes pump run for its full time; here a request sent in spite of
  // Cancel would have 100 ms to show.
  pump([] { return false; }, 100ms);
  EXPECT_EQ(svc.FaultsLeft(), 1u);
  // The number is the place of the button to press, so 1 is Disconnect. With no answer given, the
  // question above ended as its default, Cancel.
  desktop.answers = {1};
  ASSERT_TRUE(press(win(), "Disconnect"));
  ASSERT_TRUE(pump([&] { return !p.problem.Peek().empty(); }));
  EXPECT_TRUE(base::StartsWith(p.problem.Peek(), "Ovrin could not be told, so nothing was changed: "))
      << p.problem.Peek();
  // The message quotes the failure of a request made with the token, and the token must not appear
  // in it.
  EXPECT_EQ(p.problem.Peek().find(token), std::string::npos);
  EXPECT_TRUE(cfg().Paired());
  EXPECT_FALSE(p.account.Peek().empty());

  // A token the service no longer knows (401) is forgotten.
  svc.ClearFaults();
  // The service has dropped the machine already, so nothing is left to tell it and the local half
  // of disconnecting can be finished.
  svc.RevokeMachine(token);
  desktop.answers = {1};
  ASSERT_TRUE(press(win(), "Disconnect"));
  ASSERT_TRUE(pump([&] { return p.account.Peek().empty(); }));
  EXPECT_FALSE(cfg().Paired());
  // Only the pairing is forgotten; the server stays, so that the user can connect to it again.
  EXPECT_EQ(cfg().Server, svc.URL());
  EXPECT_TRUE(find(win(), "Connect"));
}

TEST_F(AppTest, AHangingOrGarbledServiceNeverHoldsThePanel) {
  launch();
  ASSERT_TRUE(pump([&] { return p.online.Peek(); }));
  // The request does succeed, but only after 2 s, which leaves time to use the panel meanwhile.
  svc.InjectFault({.method = "DELETE", .path = "", .delay = 2s});
  desktop.answers = {1};
  ASSERT_TRUE(press(win(), "Disconnect"));
  // The panel answers while the service sits on the request.
  ASSERT_TRUE(press(win(), "Change server"));
  EXPECT_TRUE(p.picking.Peek());
  EXPECT_TRUE(p.problem.Peek().empty());
  // Still paired, so the answer has not come in yet and the presses above were handled while the
  // request was pending.
  EXPECT_TRUE(cfg().Paired());
  ASSERT_TRUE(pump([&] { return !cfg().Paired(); }));

  // Answers that are not the records asked for are failures like others.
  unpair();
  ::setenv("OVRIN_SERVER", svc.URL().c_str(), 1);
  // The status says success, so only reading the body can show that this is no pairing.
  svc.InjectFault({.method = "POST", .path = "/pairings", .status = 200, .body = "<html>garbage"});
  // The picker opened above has a Connect button too; closing it makes the press below start a
  // pairing with the server already set.
  p.closePicker();
  ASSERT_TRUE(pump([&] { return find(win(), "Connect") != nullptr; }));
  ASSERT_TRUE(press(win(), "Connect"));
  ASSERT_TRUE(pump([&] { return !p.problem.Peek().empty(); }));
  EXPECT_TRUE(base::StartsWith(p.problem.Peek(), "Ovrin's answer was not understood")) << p.problem.Peek();
  EXPECT_EQ(p.code.Peek(), "");
}

TEST_F(AppTest, TheRunnerLoopsRefusedTokenForgetsThePairing) {
  launch();
  ASSERT_TRUE(pump([&] { return p.online.Peek(); }));
  // Nothing is pressed here: the loop's own requests are refused, and that alone has to clear both
  // the store and the panel.
  svc.RevokeMachine(token);
  ASSERT_TRUE(pump([&] { return !cfg().Paired() && p.account.Peek().empty(); }));
  EXPECT_EQ(p.problem.Peek(), "");  // the not-connected error itself is not shown
}

TEST_F(AppTest, TwoQuickServerSwitchesRestartTheLoopOnce) {
  // The service under a second spelling of its address, and a second service.
  devservice::Service other;
  ASSERT_TRUE(other.Start());
  std::string between = svc.AddMachine("between"), last = other.AddMachine("last");
  std::string b = "http://localhost" + svc.URL().substr(svc.URL().rfind(':'));
  std::string c = other.URL();
  ASSERT_TRUE(store->Update([&](config::Config& cf) -> base::Result<void> {
    // Both servers have a pairing set aside, so switching to either needs no code and no browser.
    cf.Away = {{b, between, "b", "b@example.com"}, {c, last, "c", "c@example.com"}};
    return base::Ok();
  }));
  launch();
  ASSERT_TRUE(pump([&] { return p.online.Peek(); }));
  // Nothing is pumped between the two calls, so the second arrives before the test has let the
  // first one settle.
  p.onSwitchServer(b);
  p.onSwitchServer(c);
  ASSERT_TRUE(pump([&] { return other.Describes(last) >= 1; }));
  ASSERT_TRUE(pump([&] { return p.account.Peek() == "c@example.com" && p.online.Peek(); }));
  // Settled: the loop for the last server was started once, and none ran for
  // the one in between (a fresh loop sends its description first thing).
  pump([] { return false; }, 200ms);
  // The 200 ms are ten times the supervise interval of fastApp, room enough for a second start to
  // show. An exact count is needed here, as the wait above accepts one or more.
  EXPECT_EQ(other.Describes(last), 1);
  EXPECT_EQ(svc.Describes(between), 0);
  EXPECT_EQ(cfg().Server, c);
  // The second service is a local of this test and ends before TearDown, so the application using
  // it is stopped first.
  a->stop();
  other.Stop();
}

TEST_F(AppTest, ASwitchWithATaskRunningIsRefused) {
  launch();
  // Returns with the task listed, so the switch below is sure to meet a running task.
  longTask();
  p.onSwitchServer("https://ovrin.example");
  ASSERT_TRUE(pump([&] { return !p.problem.Peek().empty(); }));
  EXPECT_EQ(p.problem.Peek(), "wait until the tasks here are done and their terminals closed, then switch servers");
  EXPECT_EQ(cfg().Server, svc.URL());
}

TEST_F(AppTest, ASecondCopyShowsTheLockAndKeepsTrying) {
  auto other = store->LockInstance();  // the first copy's runner loop
  ASSERT_TRUE(other);
  launch();
  ASSERT_TRUE(pump([&] { return p.problem.Peek() == "a runner is already running on this machine"; }));
  (*other)();
  // No button is pressed and nothing is launched again: the application has to try for the lock by
  // itself until it gets it.
  EXPECT_TRUE(pump([&] { return p.online.Peek(); }));
}

TEST_F(AppTest, QuittingWithATaskRunningDeliversItAsFailed) {
  launch();
  int64_t id = longTask();
  // Quit asks first, naming the task; Cancel, the default, keeps it running.
  p.onQuit();
  ASSERT_EQ(desktop.messages.size(), 1u);
  EXPECT_EQ(desktop.messages[0].message, "A task is running here.");
  EXPECT_EQ(desktop.messages[0].buttons, (std::vector<std::string>{"Cancel", "Quit"}));
  EXPECT_EQ(desktop.messages[0].defaultButton, 0);
  EXPECT_FALSE(a->quitting());
  // Asking alone must not touch the task; it is still listed after Cancel.
  EXPECT_EQ(a->work().State().Tasks.size(), 1u);
  desktop.answers = {1};
  p.onQuit();
  EXPECT_TRUE(a->quitting());
  std::vector<std::string> logged;
  base::Mutex logMu;
  auto oldSink = base::SetLogSink([&](std::string_view line) {
    base::MutexLock l(logMu);
    logged.emplace_back(line);
  });
  auto started = base::Clock::now();
  a->setQuitting();
  // The checks below read the task's outcome without waiting, so stop must not return before the
  // service has it.
  a->stop();
  base::SetLogSink(oldSink);
  // The agent would sleep for 60 s if left alone. Ending within 20 s, the quitWait of fastApp,
  // shows that it was interrupted and not waited for.
  EXPECT_LT(base::Clock::now() - started, 20s);
  auto rec = svc.Task(id);
  ASSERT_TRUE(rec && rec->outcome);
  EXPECT_EQ(rec->outcome->Status, "failed");
  EXPECT_EQ(rec->outcome->Error, "The runner was shut down while this was going.");
  // The task's last log line says why it ended so.
  std::string want = "task " + std::to_string(id) + " failed: The runner was shut down while this was going.";
  EXPECT_NE(std::find(logged.begin(), logged.end(), want), logged.end()) << base::Join(logged, "\n");
  EXPECT_FALSE(desktop.TrayShown());
}

TEST_F(AppTest, TheInboxShowsNotifiesOnceAnswersAndEmpties) {
  launch();
  int64_t id = longTask();
  auto rec = svc.Task(id);
  ASSERT_TRUE(rec);
  // Asks with the task's own token, so the service ties the question to that task.
  api::Client asker(svc.URL(), rec->task.Token);
  auto q1 = asker.Ask(base::Context::Background(), "tool-1", "Bash", R"({"command":"make test"})");
  ASSERT_TRUE(q1) << q1.error().Text();
  ASSERT_TRUE(pump([&] { return p.approvals.Peek().size() == 1; }, 2s));  // within a watch interval or so
  EXPECT_TRUE(desktop.TrayDot());
  a->show();
  EXPECT_TRUE(find<QLabel>(win(), "Run a command"));
  EXPECT_TRUE(find<QLabel>(win(), "make test"));
  EXPECT_EQ(p.status(), "Waiting for you");
  auto notified = desktop.Notified();
  ASSERT_EQ(notified.size(), 1u);
  // The parts are the notification's name, its title and its text. For a question with ID 7 the
  // name would be approval-7; the text is the task's prompt.
  EXPECT_EQ(notified[0], "approval-" + std::to_string(q1->ID) + "|A task needs you|wait for me");

  // Later fetches announce nothing again; a second question is announced once.
  auto q2 = asker.Ask(base::Context::Background(), "tool-2", "Edit", R"({"file_path":"a.txt"})");
  ASSERT_TRUE(q2);
  ASSERT_TRUE(pump([&] { return p.approvals.Peek().size() == 2; }));
  // More than six watch intervals of 30 ms pass, so both questions are fetched again several
  // times. The count stays at 2 only if those already announced are remembered.
  pump([] { return false; }, 200ms);
  EXPECT_EQ(desktop.Notified().size(), 2u);

  // Answered here: gone at once. Answered elsewhere (409): no error.
  ASSERT_TRUE(find(win(), "Allow once"));
  p.onAnswer(q1->ID, true);
  ASSERT_TRUE(pump([&] { return p.approvals.Peek().size() == 1; }));
  // The service has the refusal before the panel answers, so the panel's own answer comes too
  // late. It is given straight to the application, as the question may have left the panel by
  // then.
  ASSERT_TRUE(svc.AnswerApproval(q2->ID, false));
  a->answer(q2->ID, true);
  pump([&] { return p.approvals.Peek().empty(); });
  EXPECT_TRUE(p.approvals.Peek().empty());
  EXPECT_EQ(p.problem.Peek(), "");
  EXPECT_FALSE(desktop.TrayDot());
  for (auto& ap : svc.Approvals()) {
    // Only the first question was answered from the panel, so only that one shows that the answer
    // reached the service.
    if (ap.id == q1->ID) {
      EXPECT_EQ(ap.status, "approved");
    }
  }

  // A question left open empties from the inbox once no task runs.
  ASSERT_TRUE(asker.Ask(base::Context::Background(), "tool-3", "Bash", R"({"command":"ls"})"));
  ASSERT_TRUE(pump([&] { return p.approvals.Peek().size() == 1; }));
  // The question is never answered. Ending the task is what must take it from the inbox and put
  // out the dot.
  ASSERT_TRUE(svc.RequestStop(id));
  ASSERT_TRUE(pump([&] { return a->work().State().Tasks.empty(); }));
  EXPECT_TRUE(pump([&] { return p.approvals.Peek().empty() && !desktop.TrayDot(); }));
}

// Sends one datagram to 127.0.0.1:port.
void sendUDP(int port, const std::string& datagram) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

TEST_F(AppTest, PrintersAreFoundChosenAndAdded) {
  const std::string serial = "01P00A123456789", code = "12345678";
  auto broker = printer::Mosquitto::Start({.serial = serial, .accessCode = code});
  // A machine where the broker cannot be started skips this test instead of failing it.
  if (!broker) GTEST_SKIP() << broker.error().Text();
  // Known before the search, so that its announcement below can be told from a new printer's.
  ASSERT_TRUE(store->AddPrinter("Old", "127.0.0.2", "01S00OLD", "87654321", "", ""));
  auto t = fastApp();
  // The broker listens on a port of its own, so the runner is pointed at that one.
  t.runner.printers.net.mqttPort = std::to_string((*broker)->TlsPort());
  // Announcements come to a port of the test's own on loopback; searches go
  // to loopback too, so nothing leaves the machine.
  t.discover = {
      .listenPort = printer::FreePort(), .searchPort = printer::FreePort(), .group = "127.0.0.1", .searchEvery = 100ms};
  // The search ends by itself after 600 ms; the loop below runs until the panel says it has.
  t.discoverFor = 600ms;
  a = std::make_unique<app>(p, *store, desktop, t);
  ASSERT_TRUE(a->ready());
  a->show();

  // Builds an announcement with the serial as USN and the address as Location. The extra headers
  // bring their own line ends, so the last \\r\\n makes the blank line that closes the message.
  auto notify = [&](const std::string& usn, const std::string& more) {
    return "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: " + usn +
           "\r\nLocation: 127.0.0.1\r\n" + more + "\r\n";
  };
  ASSERT_TRUE(press(win(), "Add printer"));
  EXPECT_TRUE(p.finding.Peek());
  EXPECT_TRUE(find<QLabel>(win(), "Looking for printers on this network…"));
  // One printer new here, one added before (not offered again).
  ASSERT_TRUE(pump([&] {
    // Sent again in every round, because a datagram can be lost or come before anything listens.
    // The repeats must not add up: one printer is expected in the end.
    sendUDP(t.discover.listenPort, notify(serial, "DevName.bambu.com: Workshop\r\nDevModel.bambu.com: C12\r\n"));
    sendUDP(t.discover.listenPort, notify("01S00OLD", "DevName.bambu.com: Old\r\n"));
    pump([] { return false; }, 20ms);
    return !p.finding.Peek();
  }));
  ASSERT_EQ(p.found.Peek().size(), 1u);
  // The announced model C12 is shown to the user as P1S, and the name comes from the DevName
  // header.
  EXPECT_EQ(p.found.Peek()[0], (Found{"127.0.0.1", serial, "C12", "P1S", "Workshop", false}));
  EXPECT_EQ(p.addHost.Peek(), "127.0.0.1");  // the only one, chosen
  EXPECT_TRUE(find<QLabel>(win(), "Found on this network:"));
  EXPECT_TRUE(find<QLabel>(win(), "Workshop"));
  EXPECT_TRUE(find<QLabel>(win(), "P1S at 127.0.0.1"));

  // Without a code, and with a wrong one: said, and the form stays.
  ASSERT_TRUE(press(win(), "Add"));
  ASSERT_TRUE(pump([&] { return !p.connecting.Peek(); }));
  EXPECT_EQ(p.problem.Peek(), "a printer needs its address and the access code shown on its screen");
  // As long as the real code but wrong, so the refusal has to come from the printer and not from a
  // check for a missing code.
  p.addCode.Set("00000000");
  ASSERT_TRUE(press(win(), "Add"));
  ASSERT_TRUE(pump([&] { return !p.connecting.Peek(); }));
  EXPECT_NE(p.problem.Peek().find("access code"), std::string::npos) << p.problem.Peek();
  EXPECT_TRUE(p.adding.Peek());
  // What was typed is still in the field, so the user can correct it.
  EXPECT_EQ(p.addCode.Peek().find("0000"), 0u);

  // The announced name and model are kept for the address they came with.
  p.addCode.Set(code);
  ASSERT_TRUE(press(win(), "Add"));
  EXPECT_TRUE(find(win(), "Connecting…"));
  ASSERT_TRUE(pump([&] { return !p.connecting.Peek(); }));
  EXPECT_FALSE(p.adding.Peek());
  auto added = cfg().FindPrinter(serial);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Name, "Workshop");
  EXPECT_EQ(added->Model, "C12");
  // The pin of the certificate that the broker showed is stored with the printer.
  EXPECT_EQ(added->CertPin, (*broker)->Certificate().pin);
  EXPECT_EQ(p.printers.Peek().size(), 2u);

  // Typed over the chosen address: named after its model, as identified.
  p.adding.Set(true);
  p.addAs = Found{"127.0.0.9", serial, "C11", "P1P", "Elsewhere", false};
  p.addHost.Set("127.0.0.1");
  p.addCode.Set(code);
  ASSERT_TRUE(press(win(), "Add"));
  ASSERT_TRUE(pump([&] { return !p.connecting.Peek() && !p.adding.Peek(); }));
  added = cfg().FindPrinter(serial);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Name, "P1S");
  EXPECT_EQ(added->Model, "C12");  // the identified one, not the chosen printer's
}

TEST_F(AppTest, TerminalsNeedTheirProgramAndLoginItemFlips) {
  launch();
  ASSERT_TRUE(pump([&] { return !p.account.Peek().empty(); }));
  ASSERT_TRUE(press(win(), "Allow terminals"));
  EXPECT_TRUE(base::StartsWith(p.problem.Peek(), "terminals need morva-core on this machine")) << p.problem.Peek();
  EXPECT_FALSE(cfg().Terminals);
  // Without the program there is nothing to allow, so the warning was not even asked.
  EXPECT_TRUE(desktop.messages.empty());

  EXPECT_FALSE(p.atLogin.Peek());
  ASSERT_TRUE(press(win(), "Start at login"));
  EXPECT_TRUE(p.atLogin.Peek());
  auto entry = base::fs::ReadFile(loginEntryPath());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec="), std::string::npos);
  ASSERT_TRUE(press(win(), "Don't start at login"));
  EXPECT_FALSE(p.atLogin.Peek());
  EXPECT_FALSE(base::fs::Exists(loginEntryPath()));

  // Folders come from the folder dialog; a refused one shows why.
  desktop.folders = {repo("site"), userHome};
  ASSERT_TRUE(press(win(), "Add folder"));
  // One press handed over two folders, as the single dialog counted below confirms. The project
  // was added although the home folder beside it was refused.
  EXPECT_EQ(cfg().Folders.size(), 1u);
  EXPECT_TRUE(base::EndsWith(p.problem.Peek(), "holds your whole home folder; choose a project inside it"));
  ASSERT_TRUE(press(win(), "Remove site"));
  EXPECT_TRUE(cfg().Folders.empty());
  ASSERT_TRUE(press(win(), "Open tasks"));
  EXPECT_TRUE(pump([&] { return desktop.Opened() == std::vector<std::string>{svc.URL() + "/app/tasks"}; }));
  ASSERT_TRUE(press(win(), "Pause"));
  EXPECT_TRUE(pump([&] { return p.paused.Peek(); }));
  // This build has no update feed: no check is offered.
  EXPECT_FALSE(find(win(), "Check for updates"));
  // The log opens in the desktop's program for it; the folder dialog opens at home.
  ASSERT_TRUE(press(win(), "Show log"));
  EXPECT_TRUE(pump([&] { return desktop.Opened().size() == 2; }));
  // The first opened page is the tasks page, so the log is the second.
  EXPECT_EQ(desktop.Opened()[1], home + "/ovrin-runner.log");
  ASSERT_EQ(desktop.folderDialogs.size(), 1u);
  EXPECT_EQ(desktop.folderDialogs[0].dir, userHome);
}

TEST_F(AppTest, TerminalsSwitchOnWithTheirProgramAndOffEndsThem) {
  // Puts the test's terminal host where the runner looks for morva-core.
  ASSERT_EQ(::symlink(OVRIN_TERMHOST, (bin + "/morva-core").c_str()), 0);
  // As a local, it stops the terminals of this home even when a failed ASSERT leaves the test
  // early. The check is an EXPECT because a destructor cannot use gtest's fatal assertions.
  struct StopTerminals {
    std::string home;
    ~StopTerminals() { EXPECT_TRUE(mc::Stop(home)); }
  } stopTerminals{home};
  AppTimings t = fastApp();
  t.runner.terminals.retry = t.runner.terminals.watch = 20ms;
  a = std::make_unique<app>(p, *store, desktop, t);
  ASSERT_TRUE(a->ready());
  ASSERT_TRUE(pump([&] { return !p.account.Peek().empty(); }));

  // On, once the user has read the warning and allowed them; Cancel is the
  // default, and leaves them off.
  ASSERT_TRUE(press(win(), "Allow terminals"));
  EXPECT_FALSE(cfg().Terminals);
  desktop.answers = {1};
  ASSERT_TRUE(press(win(), "Allow terminals"));
  // One question for each press: the first fell to Cancel, the second was answered with Allow.
  ASSERT_EQ(desktop.messages.size(), 2u);
  EXPECT_EQ(desktop.messages[1].title, "Allow terminals");
  EXPECT_EQ(desktop.messages[1].message, "Allow terminals on this computer?");
  EXPECT_EQ(desktop.messages[1].buttons, (std::vector<std::string>{"Cancel", "Allow"}));
  EXPECT_EQ(desktop.messages[1].defaultButton, 0);
  EXPECT_TRUE(cfg().Terminals);
  EXPECT_EQ(p.problem.Peek(), "");
  // Asks without waiting and leaves the waiting to pump, so the application keeps running in
  // between.
  ASSERT_TRUE(pump([&] { return svc.Terminals().WaitMachine(token, 0ms); }));

  // A terminal on a finished task ("claude" goes on in a shell).
  int64_t done = enqueue({.ThreadID = 5, .Prompt = "hello"});
  EXPECT_EQ(outcome(done).Status, "succeeded");
  // Replaced only after the task has succeeded with the scripted agent. From here on claude is a
  // shell, which stays open and so keeps the terminal alive.
  ASSERT_TRUE(base::fs::RemoveAll(bin + "/claude"));
  ASSERT_TRUE(base::fs::WriteFile(bin + "/claude", "#!/bin/sh\nexec /bin/sh\n", 0755));
  // Opening a terminal needs the machine's key, which the service has only after the next
  // description arrives.
  ASSERT_TRUE(pump([&] {
    auto d = svc.Description(token);
    return d && !d->TerminalKey.empty();
  }));
  terminal::testing::BrowserPeer b;
  auto opened = svc.Terminals().Open(token, done, b.ViewerKey());
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_TRUE(b.Connect(opened->browser, opened->machineKey));
  ASSERT_TRUE(b.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(b.Until("ready"));
  // The terminal is named after the task's thread, 5. A query that fails counts as not live.
  auto live = [&] {
    auto l = mc::IsLive(base::Context::Background(), home, "thread-5");
    return l && *l;
  };
  // Checked before switching off; otherwise a terminal that never started would pass for one that
  // was ended.
  ASSERT_TRUE(live());

  // Off: listening ends within the watch's 3 s, and the terminal with it.
  ASSERT_TRUE(press(win(), "Turn off terminals"));
  EXPECT_FALSE(cfg().Terminals);
  EXPECT_TRUE(pump([&] { return !svc.Terminals().WaitMachine(token, 0ms); }, 3s));
  EXPECT_TRUE(pump([&] { return !live(); }));
  // The key is withdrawn from the description as well, so the service no longer holds one for this
  // computer.
  EXPECT_TRUE(pump([&] {
    auto d = svc.Description(token);
    return d && d->TerminalKey.empty();
  }));
  EXPECT_EQ(p.problem.Peek(), "");
}

TEST(TrayIcon, RingAndDot) {
  auto plain = trayOpacity(false), dotted = trayOpacity(true);
  // The opacities lie row by row: with 36 pixels in a row, as in the picture below, (17, 17) is
  // entry 17 × 36 + 17 = 629.
  auto at = [](auto& img, int x, int y) { return img[size_t(y * kTraySize + x)]; };
  EXPECT_EQ(at(plain, 17, 17), 0);
  EXPECT_EQ(at(dotted, 17, 17), 255);
  EXPECT_EQ(at(plain, 17, 5), 255);  // on the ring, 12 from the centre
  EXPECT_EQ(at(plain, 0, 0), 0);
  QImage png;
  auto bytes = trayPNG(true);
  ASSERT_TRUE(png.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()), "PNG"));
  EXPECT_EQ(png.size(), QSize(36, 36));
  EXPECT_EQ(qAlpha(png.pixel(17, 17)), 255);
  // The dot is black and opaque, so the shape is carried by the alpha channel.
  EXPECT_EQ(qRed(png.pixel(17, 17)), 0);
}

TEST(Placement, UnderTheTrayItemWithinTheWorkArea) {
  struct Case {
    Rect tray, area;
    int width;
    std::pair<int, int> want;
  };
  // The first item's middle is 1000 + 12 = 1012, and half the width less gives 812. The second
  // would start at 1212 and end at 1612, past 1440, so it moves back to 1440 - 400 = 1040.
  const Case cases[] = {
      {{1000, 0, 24, 22}, {0, 25, 1440, 875}, 400, {812, 28}},   // centred under it
      {{1400, 0, 24, 22}, {0, 25, 1440, 875}, 400, {1040, 28}},  // pushed left
      {{10, 0, 24, 22}, {0, 25, 1440, 875}, 400, {0, 28}},       // never past the left edge
      {{10, 0, 24, 22}, {100, 25, 300, 875}, 400, {100, 28}},    // wider than the work area
  };
  // The left edge wins over the right. In the third case 22 - 200 = -178 becomes 0; in the last,
  // fitting the right edge would give 400 - 400 = 0, but the area starts at 100, so the window
  // starts there and runs over on the right.
  for (auto& c : cases) EXPECT_EQ(placeUnder(c.tray, c.area, c.width), c.want);
}

}  // namespace
}  // namespace ovrin::menubar
