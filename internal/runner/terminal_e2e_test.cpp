// A thread's terminal and its tasks exclude each other: the runner with
// terminals allowed, the test terminal host beside this program as
// morva-core, and a browser peer through the development relay.
#include "internal/base/cleanup.h"
#include "internal/mc/mc.h"
#include "internal/terminal/browser_peer_testing.h"
#include "testing/runner_e2e_testing.h"
#include "tools/devservice/relay.h"

namespace ovrin::runner::testing {
namespace {

using terminal::testing::BrowserPeer;

TEST_F(RunnerE2E, AThreadsTerminalAndItsTasksExcludeEachOther) {
  ASSERT_TRUE(store->Update([](config::Config& c) -> base::Result<void> {
    c.Terminals = true;
    return base::Ok();
  }));
  // The terminal server outlives the runner: ended here, whatever happens.
  base::Cleanup stopTerminals([this] { EXPECT_TRUE(mc::Stop(home)); });
  script("hold", {sessionLine("sess-hold"), {{"sigint", "exit"}}, {{"sleep_ms", 30000}}});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  ASSERT_TRUE(svc.Terminals().WaitMachine(token, 10s));
  ASSERT_TRUE(test::Eventually([&] {
    auto d = svc.Description(token);
    return d && !d->TerminalKey.empty();
  }));

  auto open = [&](BrowserPeer& b, int64_t task) {
    auto opened = svc.Terminals().Open(token, task, b.ViewerKey());
    ASSERT_TRUE(opened) << opened.error().Text();
    ASSERT_TRUE(b.Connect(opened->browser, opened->machineKey));
    ASSERT_TRUE(b.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}));
  };

  // While a task of the thread runs, its terminal does not start.
  int64_t running = enqueue({.ThreadID = 71, .Prompt = "hold on"});
  ASSERT_TRUE(test::Eventually([&] { return agentRuns() == 1; }));
  {
    BrowserPeer b;
    open(b, running);
    auto err = b.Until("error");
    ASSERT_TRUE(err) << err.error().Text();
    EXPECT_EQ((*err)["message"], "a task of this thread is still going");
  }
  ASSERT_TRUE(svc.RequestStop(running));
  EXPECT_EQ(outcome(running).Status, "cancelled");
  ASSERT_TRUE(test::Eventually([&] { return r.State().Tasks.empty(); }));

  // Once it has ended, the terminal goes on with its session (in a shell that
  // stands in for "claude") and, while it is live, a task of the thread is
  // refused.
  ASSERT_TRUE(base::fs::RemoveAll(bin + "/claude"));
  ASSERT_TRUE(base::fs::WriteFile(bin + "/claude", "#!/bin/sh\necho \"going on with $*\"\nexec /bin/sh\n", 0755));
  BrowserPeer b;
  open(b, running);
  ASSERT_TRUE(b.Until("ready"));
  ASSERT_TRUE(b.WaitFor("going on with")) << b.Screen();
  EXPECT_NE(b.Screen().find("sess-hold"), std::string::npos) << b.Screen();
  ASSERT_TRUE(base::fs::RemoveAll(bin + "/claude"));
  ASSERT_EQ(::symlink(OVRIN_FAKEAGENT, (bin + "/claude").c_str()), 0);
  ASSERT_TRUE(test::Eventually([&] { return r.State().Terminals == std::vector<std::string>{"hold on"}; }));
  int64_t refused = enqueue({.ThreadID = 71, .Prompt = "hello"});
  auto o = outcome(refused);
  EXPECT_EQ(o.Status, "failed");
  EXPECT_EQ(o.Error, "this work is open in a terminal; end it there with /exit, then send this again");
  // Another thread is not held up.
  EXPECT_EQ(outcome(enqueue({.ThreadID = 72, .Prompt = "hello"})).Status, "succeeded");

  // When the shell ends, the thread takes tasks again.
  ASSERT_TRUE(b.Type("exit\n"));
  auto end = b.Until("end");
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ((*end)["exit_code"], 0);
  EXPECT_EQ(outcome(enqueue({.ThreadID = 71, .Prompt = "hello"})).Status, "succeeded");
  EXPECT_TRUE(test::Eventually([&] { return r.State().Terminals.empty(); }));
  EXPECT_EQ(agentRuns(), 3u);
}

}  // namespace
}  // namespace ovrin::runner::testing
