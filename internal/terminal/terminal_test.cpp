// The terminal host against the development service's relay, the test
// terminal host (morva-core beside this program) and a browser peer of our
// own. The agent is a stand-in "claude" on the search path that says how it
// was resumed and then is a shell.
#include "internal/terminal/terminal.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/terminal/browser_peer_testing.h"
#include "internal/terminal/hostile_relay_testing.h"
#include "internal/workspace/workspace.h"
#include "testing/log_testing.h"
#include "testing/temp_dir_testing.h"
#include "testing/timings_testing.h"
#include "tools/devservice/devservice.h"
#include "tools/devservice/relay.h"

namespace ovrin::terminal {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::BrowserPeer;

// The stand-in agent, put on the search path before any thread starts.
struct Agent {
  test::TempDir dir{"terminal-agent-"};
  Agent() {
    if (!base::fs::WriteFile(dir / "claude", "#!/bin/sh\necho \"resumed $*\"\nexec /bin/sh\n", 0755)) std::abort();
    ::setenv("PATH", (dir.path + ":" + base::proc::Getenv("PATH")).c_str(), 1);
  }
} agent;

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = home_ + "/work";
    ASSERT_TRUE(base::fs::MakeDirs(work_));
    ASSERT_TRUE(svc_.Start());
    token_ = svc_.AddMachine("mac");
    auto store = config::Store::OpenAt(home_);
    ASSERT_TRUE(store);
    store_ = *store;
    ASSERT_TRUE(store_->Update([&](config::Config& c) {
      c.Server = svc_.URL();
      c.Token = token_;
      c.Terminals = true;
      return base::Ok();
    }));
    logs_.emplace();
    auto host = NewHost(
        *store_,
        [this](const base::Context&, const config::Config&, const api::Task&) -> base::Result<std::string> {
          return work_;
        },
        [this](const std::vector<std::string>& titles) {
          base::MutexLock l(mu_);
          changes_.push_back(titles);
        },
        timings_);
    ASSERT_TRUE(host);
    host_ = std::move(*host);
    // The description the service hands the browser.
    describe();
    if (HasFatalFailure()) return;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx = ctx] { host_->Run(ctx); });
    ASSERT_TRUE(svc_.Terminals().WaitMachine(token_, 10s));
  }

  void TearDown() override {
    cancel_();
    runner_.join();
    if (HasFailure()) {
      for (auto& l : lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    }
    EXPECT_TRUE(mc::Stop(home_));
    logs_.reset();
    EXPECT_THAT(svc_.Violations(), ::testing::IsEmpty());
    svc_.Stop();
  }

  // Queues a task and returns its id. Thread N is the terminal that mc::IsLive knows as
  // "thread-N", so two tasks with the same thread meet in one terminal, and the default of 7 gives
  // "thread-7".
  int64_t task(const std::string& session, const std::string& prompt = "fix the build", int64_t thread = 7) {
    return svc_.Enqueue(token_, api::Task{.ThreadID = thread, .Prompt = prompt, .SessionID = session});
  }

  // Opens a terminal on the task as a browser does.
  void open(BrowserPeer& b, int64_t id) {
    // A failed assertion here returns from open only, not from the test that called it. The hello
    // is left to the caller, since some tests send a wrong one.
    auto o = svc_.Terminals().Open(token_, id, b.ViewerKey());
    ASSERT_TRUE(o) << o.error().Text();
    ASSERT_TRUE(b.Connect(o->browser, o->machineKey));
  }

  std::vector<std::string> lines() { return logs_->lines(); }
  bool logged(const std::string& line, base::Duration limit = 5s) {
    auto until = base::Clock::now() + limit;
    for (;;) {
      auto all = lines();
      if (std::find(all.begin(), all.end(), line) != all.end()) return true;
      if (base::Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Describes the machine with the host's key as it is now.
  void describe() {
    auto cfg = store_->Load();
    ASSERT_TRUE(api::Client(svc_.URL(), token_)
                    .Describe(base::Context::Background(), api::Machine{.Platform = "linux/amd64",
                                                                        .Version = "1.0.0",
                                                                        .TerminalKey = host_->Key(*cfg),
                                                                        .Kinds = {"code"}}));
  }
  // Opens a terminal and says hello: its first record is "ready".
  void ready(BrowserPeer& b, int64_t id) {
    open(b, id);
    ASSERT_TRUE(b.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
    ASSERT_TRUE(b.Until("ready"));
  }
  static size_t threads() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }

  Timings timings_ = test::FastTerminal();
  test::TempDir dir_{"term-"};
  devservice::Service svc_;
  const std::string home_ = dir_.path;
  std::string work_, token_;
  std::optional<config::Store> store_;
  std::unique_ptr<Host> host_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  std::optional<test::Logs> logs_;
  base::Mutex mu_;
  std::vector<std::vector<std::string>> changes_ OVRIN_GUARDED_BY(mu_);
};

TEST_F(TerminalTest, ABrowserContinuesTheTaskInATerminalBothWays) {
  int64_t id = task("sess-1", "  fix\n\tthe   build  ");
  BrowserPeer b;
  open(b, id);
  ASSERT_TRUE(b.Say({{"type", "hello"}, {"cols", 0}, {"rows", 1}}));
  ASSERT_TRUE(b.Until("ready"));
  EXPECT_TRUE(b.WaitFor("resumed --resume sess-1")) << b.Screen();
  EXPECT_TRUE(logged(fmt::format("a terminal was opened for task {}", id)));
  EXPECT_THAT(host_->Open(), ::testing::ElementsAre("fix the build"));

  // The hello's 0 by 1 became 2 by 2; a resize below 2 is ignored.
  ASSERT_TRUE(b.Type("stty size\n"));
  EXPECT_TRUE(b.WaitFor("2 2")) << b.Screen();
  ASSERT_TRUE(b.Say({{"type", "resize"}, {"cols", 1}, {"rows", 50}}));
  ASSERT_TRUE(b.Say({{"type", "resize"}, {"cols", 100}, {"rows", 30}}));
  ASSERT_TRUE(b.Say({{"type", "focus"}, {"focused", true}}));
  ASSERT_TRUE(b.Type("stty size; echo $((6*7))x\n"));
  EXPECT_TRUE(b.WaitFor("30 100")) << b.Screen();
  EXPECT_TRUE(b.WaitFor("42x")) << b.Screen();

  // A long output passes whole.
  ASSERT_TRUE(b.Type("head -c 524289 /dev/zero | tr '\\0' y; echo; echo done-$((1+1))\n"));
  EXPECT_TRUE(b.WaitFor("done-2", 20s)) << b.Screen().size() << " bytes: "
                                        << b.Screen().substr(b.Screen().size() > 300 ? b.Screen().size() - 300 : 0);

  ASSERT_TRUE(b.Type("exit 5\n"));
  auto end = b.Until("end");
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(*end, (json{{"type", "end"}, {"message", "exited"}, {"exit_code", 5}}));
  // Then the runner closes the stream normally, and the relay passes that on.
  auto closed = b.Read(5s);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Text(), ::testing::HasSubstr("the relay closed the connection"));

  auto until = base::Clock::now() + 5s;
  while (!host_->Open().empty() && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_THAT(host_->Open(), ::testing::IsEmpty());
  base::MutexLock l(mu_);
  EXPECT_THAT(changes_, ::testing::ElementsAre(std::vector<std::string>{"fix the build"}, std::vector<std::string>{}));
}

TEST_F(TerminalTest, AgainOnALiveTerminalAttachesWithoutStartingASecond) {
  int64_t id = task("sess-2");
  BrowserPeer first;
  open(first, id);
  ASSERT_TRUE(first.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(first.Until("ready"));
  // The variable lives in this one shell only, which makes it a mark to recognise the shell by
  // later.
  ASSERT_TRUE(first.Type("export MARK=$((100+23))\n"));
  ASSERT_TRUE(first.Type("echo mark-$MARK\n"));
  ASSERT_TRUE(first.WaitFor("mark-123"));
  first.Close();  // the browser leaves; the terminal stays

  // While it is open, a task of the thread is refused.
  auto live = mc::IsLive(base::Context::Background(), home_, "thread-7");
  // The result says whether the question could be asked; the value inside it is the answer.
  ASSERT_TRUE(live);
  EXPECT_TRUE(*live);

  BrowserPeer second;
  // This is a new task with an id of its own; what it shares with the first is the session and
  // thread 7.
  open(second, task("sess-2"));
  ASSERT_TRUE(second.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(second.Until("ready"));
  ASSERT_TRUE(second.Type("echo again-$MARK\n"));  // the same shell: its variable is still there
  EXPECT_TRUE(second.WaitFor("again-123")) << second.Screen();
  // The history shows the first session's output, started once.
  size_t resumed = 0;
  // Stepping one past each match keeps find from returning the same one again. A second start of
  // the agent would have printed the line twice.
  for (size_t at = 0; (at = second.Screen().find("resumed --resume", at)) != std::string::npos; ++at) ++resumed;
  EXPECT_EQ(resumed, 1u);
}

TEST_F(TerminalTest, SessionsThatCannotStartTellTheBrowserWhy) {
  struct Case {
    const char* name;
    std::string session;
    std::string error;
  } cases[] = {
      {"no session", "", "this task has no session to go on with"},
      {"not a session", "../x", "this task has no session to go on with"},
      {"thread busy", "sess-3", "a task of this thread is still going"},
  };
  for (auto& c : cases) {
    int64_t id = task(c.session, "busy", 9);
    // Does nothing unless the case takes the lock, so every case can call it at the end.
    std::function<void()> release = [] {};
    if (std::string(c.name) == "thread busy") {
      // Holding the thread's lock stands for a task still running on thread 9. It must be taken
      // before the browser opens the terminal and kept until the refusal has been seen.
      auto lock = workspace::LockThread(home_, 9);
      ASSERT_TRUE(lock);
      release = *lock;
    }
    BrowserPeer b;
    open(b, id);
    ASSERT_TRUE(b.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
    auto err = b.Until("error");
    ASSERT_TRUE(err) << c.name << ": " << err.error().Text();
    EXPECT_EQ((*err)["message"], c.error) << c.name;
    EXPECT_TRUE(logged("a terminal ended: " + c.error)) << c.name;
    release();
  }

  // A terminal that the host cannot attach (gone, or ended) gets a bare end.
  for (const char* kind : {"not_found", "finished"}) {
    // The file names the error the attach is to meet, so it has to be there before the browser
    // opens.
    ASSERT_TRUE(base::fs::WriteFile(home_ + "/terminal.sock.attach-error", kind));
    BrowserPeer b;
    open(b, task("sess-4", "x", 11));
    ASSERT_TRUE(b.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
    auto end = b.Until("end");
    ASSERT_TRUE(end) << kind;
    // The comparison is with the whole record: unlike the end after an exit, it carries no message
    // and no exit_code.
    EXPECT_EQ(*end, (json{{"type", "end"}})) << kind;
  }
}

TEST_F(TerminalTest, AChangedRecordEndsOnlyItsSession) {
  // As the first record: the session ends with the error.
  struct Case {
    const char* name;
    std::function<std::string(BrowserPeer&)> hello;
  } cases[] = {
      {"skipped counter", [](BrowserPeer& b) { return b.Seal(1, R"({"type":"hello"})", 1); }},
      {"flipped bit",
       [](BrowserPeer& b) {
         auto m = b.Seal(1, R"({"type":"hello"})");
         m[3] ^= 1;
         return m;
       }},
      {"text, not a control", [](BrowserPeer& b) { return b.Seal(0, R"({"type":"hello"})"); }},
      {"control of wrong types", [](BrowserPeer& b) { return b.Seal(1, R"({"type":"hello","cols":"80"})"); }},
  };
  for (auto& c : cases) {
    BrowserPeer b;
    open(b, task("sess-5", "x", 12));
    ASSERT_TRUE(b.SendRaw(c.hello(b)));
    auto r = b.Read(5s);
    EXPECT_FALSE(r) << c.name;  // closed without a record
    std::string why = std::string(c.name).find("counter") != std::string::npos || std::string(c.name) == "flipped bit"
                          ? "a message was changed on its way"
                          : "the browser did not say hello";
    EXPECT_TRUE(logged("a terminal ended: " + why)) << c.name;
  }

  // Later, with a repeated counter: the browser counts as gone; the terminal
  // stays and the relay connection goes on.
  BrowserPeer b;
  open(b, task("sess-5", "x", 12));
  ASSERT_TRUE(b.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(b.Until("ready"));
  ASSERT_TRUE(b.SendRaw(b.Seal(0, "echo hi\n", 0)));
  auto r = b.Until("never");
  EXPECT_FALSE(r);
  auto live = mc::IsLive(base::Context::Background(), home_, "thread-12");
  ASSERT_TRUE(live);
  EXPECT_TRUE(*live);
  EXPECT_EQ(svc_.Terminals().MachineConnects(token_), 1);
  BrowserPeer again;
  open(again, task("sess-5", "x", 12));
  ASSERT_TRUE(again.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
  EXPECT_TRUE(again.Until("ready"));
}

TEST_F(TerminalTest, SwitchingTerminalsOffEndsListeningAndItsSessions) {
  BrowserPeer b;
  open(b, task("sess-6"));
  ASSERT_TRUE(b.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(b.Until("ready"));
  ASSERT_TRUE(store_->Update([](config::Config& c) {
    c.Terminals = false;
    return base::Ok();
  }));
  // The watch sees it within its interval: the session's socket closes.
  auto r = b.Until("never", 3s);
  EXPECT_FALSE(r);
  // With a wait of 0ms WaitMachine just tells whether the machine is connected now; the loop runs
  // until it is not.
  auto until = base::Clock::now() + 3s;
  while (svc_.Terminals().WaitMachine(token_, 0ms) && base::Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(svc_.Terminals().WaitMachine(token_, 0ms));
  EXPECT_FALSE(svc_.Terminals().Open(token_, task("sess-6"), b.ViewerKey()));
  // The host has not tried to connect again after it stopped listening.
  EXPECT_EQ(svc_.Terminals().MachineConnects(token_), 1);
  // Being switched off must not be treated as a failure to reach the relay.
  EXPECT_THAT(lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("out of reach"))));
  EXPECT_EQ(host_->Key(*store_->Load()), "");

  // Stop ends the terminals the sessions left running.
  ASSERT_TRUE(mc::Stop(home_));
  auto live = mc::IsLive(base::Context::Background(), home_, "thread-7");
  ASSERT_TRUE(live);
  EXPECT_FALSE(*live);

  // On again: the host listens again, and a dropped relay connection is taken up again.
  ASSERT_TRUE(store_->Update([](config::Config& c) {
    c.Terminals = true;
    return base::Ok();
  }));
  ASSERT_TRUE(svc_.Terminals().WaitMachine(token_, 5s));
  svc_.Terminals().DropMachines();
  until = base::Clock::now() + 5s;
  while (svc_.Terminals().MachineConnects(token_) < 3 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  // One connection from SetUp, one after switching on again and one after the drop make 3; the
  // exact comparison also catches a needless extra one.
  EXPECT_EQ(svc_.Terminals().MachineConnects(token_), 3);
}

TEST_F(TerminalTest, AViewerKeyIsAgreedOnceSoAReplayedSessionIsRefused) {
  std::string marks = work_ + "/marks";
  BrowserPeer a;
  int64_t id = task("sess-r");
  // (The terminal's shell does not see the application's own settings.)
  ::setenv("OVRIN_UI_PROBE", "/tmp/probe", 1);
  ready(a, id);
  ::unsetenv("OVRIN_UI_PROBE");
  std::string first = a.LastMessage();
  ASSERT_TRUE(a.Type("echo \"probe=[$OVRIN_UI_PROBE]\"\n"));
  EXPECT_TRUE(a.WaitFor("probe=[]")) << a.Screen();
  ASSERT_TRUE(a.Type("echo typed >> " + marks + "; echo done-$((1+1))\n"));
  ASSERT_TRUE(a.WaitFor("done-2"));
  a.Close();

  // The relay (or the service) hands the same viewer key out again and
  // replays session A's sealed hello and keystrokes into session B: under
  // the same keys and counters they would open there. B is refused before
  // anything is sealed with those keys.
  BrowserPeer& b = a;
  open(b, task("sess-r"));
  (void)b.SendRaw(b.Seal(1, R"({"type":"hello","cols":80,"rows":24})", 0));
  (void)b.SendRaw(b.Seal(0, "echo typed >> " + marks + "; echo done-$((1+1))\n", 1));
  auto r = b.Read(5s);
  EXPECT_FALSE(r) << "session B got a record";
  EXPECT_EQ(b.LastMessage(), "");
  EXPECT_TRUE(
      logged("a terminal ended: the browser's key was used before; a session is never opened twice with one key"));
  EXPECT_EQ(base::fs::ReadFile(marks).value_or(""), "typed\n");

  // A browser with a key of its own goes on as ever, under keys and
  // nonces no other session had.
  BrowserPeer c;
  ready(c, id);
  EXPECT_NE(c.LastMessage(), first);
}

// A host with a small number of sessions, refusals and viewers per key.
class TerminalLimitTest : public TerminalTest {
 protected:
  TerminalLimitTest() {
    timings_.sessions = 2;
    timings_.refusals = 4;
    timings_.viewers = 4;
  }
};

TEST_F(TerminalLimitTest, OpensBeyondTheLimitAreRefusedAndTheOthersGoOn) {
  BrowserPeer one, two, three, four;
  ready(one, task("sess-l", "x", 21));
  ready(two, task("sess-l", "y", 22));
  open(three, task("sess-l", "z", 23));
  auto err = three.Until("error");
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ((*err)["message"], "too many terminals are open on this machine; close one and try again");
  EXPECT_TRUE(logged("a terminal was refused: too many terminals are open on this machine; close one and try again"));
  ASSERT_TRUE(two.Type("echo still-$((2+2))\n"));
  EXPECT_TRUE(two.WaitFor("still-4"));

  // One closes: once its session has ended, the next is taken.
  one.Close();
  auto until = base::Clock::now() + 5s;
  while (host_->Sessions() > 1 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  ready(four, task("sess-l", "w", 24));
  EXPECT_THAT(host_->Open(), ::testing::UnorderedElementsAre("y", "w"));
}

TEST_F(TerminalLimitTest, AMachineKeyAgreesWithSoManyViewersThenANewOneIsMade) {
  std::string key = host_->Key(*store_->Load());
  for (int i = 0; i < 3; ++i) {
    BrowserPeer b;
    ready(b, task("sess-k", "k", 30 + i));
  }
  EXPECT_EQ(host_->Key(*store_->Load()), key);
  BrowserPeer fourth;
  ready(fourth, task("sess-k", "k", 33));
  std::string fresh = host_->Key(*store_->Load());
  EXPECT_NE(fresh, key);
  EXPECT_EQ(fresh.size(), 87u);
  // Browsers that take the new key from the next description are served.
  describe();
  BrowserPeer after;
  ready(after, task("sess-k", "k", 34));
}

TEST_F(TerminalLimitTest, AFloodOfOpensFromAHostileRelayMakesNoMoreThreadsThanTheLimits) {
  // Claims that take long, so that every session holds its place while the
  // relay sends a thousand opens.
  svc_.InjectFault({.method = "POST", .path = "/terminals/.*/claim", .count = 100000, .delay = 1500ms});
  std::vector<std::string> opens;
  for (int i = 0; i < 1000; ++i)
    opens.push_back(fmt::format(R"({{"type":"open","stream":"s-{}","terminal":"t-{}"}})", i, i));
  testing::HostileRelay relay(opens);
  size_t before = threads();
  svc_.InjectFault({.method = "POST", .path = "/relay", .count = 1, .status = 200, .body = relay.Answer()});
  svc_.Terminals().DropMachines();

  size_t most = before;
  auto until = base::Clock::now() + 20s;
  while (
      (relay.Sent() < 1000 ||
       !logged("a terminal was refused: too many terminals are open on this machine; close one and try again", 0ms)) &&
      base::Clock::now() < until) {
    most = std::max(most, threads());
    std::this_thread::sleep_for(2ms);
  }
  for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(10ms)) most = std::max(most, threads());
  EXPECT_EQ(relay.Sent(), 1000);
  // The sessions, the refuser, the relay's watch, and the few threads of
  // the service's own.
  EXPECT_LE(most, before + timings_.sessions + 12);

  // The host goes on: back with the service's relay, it serves a browser.
  svc_.ClearFaults();
  relay.Stop();
  ASSERT_TRUE(svc_.Terminals().WaitMachine(token_, 10s));
  BrowserPeer b;
  ready(b, task("sess-f", "f", 41));
  ASSERT_TRUE(b.Type("echo fine-$((3*3))\n"));
  EXPECT_TRUE(b.WaitFor("fine-9"));
}

TEST(TerminalParts, KeysTitlesRelaysAndWaits) {
  test::TempDir home("term-key-");
  auto store = *config::Store::OpenAt(home.path);
  auto host = *NewHost(store, nullptr, nullptr);
  config::Config on;
  on.Terminals = true;
  std::string key = host->Key(on);
  EXPECT_EQ(key.size(), 87u);
  EXPECT_EQ(base::DecodeBase64(key, base::Base64::URLRaw).value_or("").substr(0, 1), "\x04");
  EXPECT_EQ(host->Key(config::Config{}), "");
  EXPECT_NE((*NewHost(store, nullptr, nullptr))->Key(on), key);  // a key pair per host

  EXPECT_EQ(Title(std::string(120, 'a')), std::string(90, 'a'));
  EXPECT_EQ(Title("  one\n two\t\tthree \n"), "one two three");
  EXPECT_EQ(Title(std::string(100, 'e') + "\xc3\xa9"), std::string(90, 'e'));
  EXPECT_EQ(Title(std::string(89, 'e') + "\xc3\xa9\xc3\xa9"), std::string(89, 'e') + "\xc3\xa9");

  for (const char* ok : {"wss://relay.example/r", "ws://localhost:1234/relay", "ws://127.0.0.1/relay", "ws://[::1]:9/x",
                         "WSS://relay.example"}) {
    EXPECT_TRUE(CheckRelay(ok)) << ok;
  }
  for (const char* bad : {"ws://relay.example/r", "ws://127.0.0.1.example.com/r", "https://relay.example", "wss:relay",
                          "ws://localhost.example", "relay.example", ""}) {
    auto r = CheckRelay(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "the relay's address must start with wss://");
  }

  Timings t;
  std::vector<long> waits;
  for (int f = 0; f < 8; ++f)
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(RetryDelay(f, t)).count());
  EXPECT_THAT(waits, ::testing::ElementsAre(3, 6, 12, 24, 48, 60, 60, 60));
}

}  // namespace
}  // namespace ovrin::terminal
