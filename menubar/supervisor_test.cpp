// The supervisor against the development service: pairing by device code,
// running the loop while paired, forgetting a refused pairing.

#include "menubar/supervisor.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "testing/full_disk_testing.h"
#include "testing/temp_dir_testing.h"
#include "testing/timings_testing.h"
#include "testing/wait_testing.h"
#include "tools/devservice/devservice.h"

namespace ovrin::menubar {
namespace {

using namespace std::chrono_literals;

// Every test gets a temporary directory and a service of its own, with HOME inside that directory,
// so no pairing carries over. The store is optional because SetUp can open it only once the
// directory is there.
class SupervisorTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"ovrin-supervisor-"};
  const std::string root = dir_.path;
  devservice::Service svc;
  std::optional<config::Store> store;

  void SetUp() override {
    ASSERT_TRUE(base::fs::MakeDirs(root + "/home"));
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);  // no agents
    ASSERT_TRUE(svc.Start());
    auto s = config::Store::OpenAt(root + "/config");
    ASSERT_TRUE(s);
    store = *s;
  }
  void TearDown() override { svc.Stop(); }
};

// Connect and Run work on threads of their own while the test thread plays the user and the
// service. Each step therefore waits for a visible result of the one before: the code, the runner
// online, the token gone.
TEST_F(SupervisorTest, PairsByDeviceCodeThenRunsAndForgetsARefusedPairing) {
  runner::Runner work(*store, test::FastRunner());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Mutex mu;
  std::string code, url;
  std::vector<std::string> errors;
  SupervisorHooks hooks;
  hooks.pairing = [&](const std::string& c, const std::string& u) {
    base::MutexLock l(mu);
    code = c;
    url = u;
  };
  hooks.fail = [&](const base::Error& e) {
    base::MutexLock l(mu);
    errors.push_back(e.Text());
  };
  Supervisor sup(*store, work, ctx, hooks, 20ms);
  // A plain field, so it is set before a thread can read it. A service interval of 5 is then
  // waited as 50ms instead of 5s.
  sup.pollUnit = 10ms;
  base::Threads threads;
  threads.Go([&] { sup.Run(); });

  base::Result<void> paired = base::Ok();
  // The address goes in with a trailing slash; the check of Server below expects it saved without
  // one.
  threads.Go([&] { paired = sup.Connect(svc.URL() + "/"); });
  ASSERT_TRUE(test::Eventually([&] {
    base::MutexLock l(mu);
    return !code.empty();
  }));
  {
    base::MutexLock l(mu);
    EXPECT_EQ(code, *svc.PendingUserCode());
    EXPECT_NE(url.find(code), std::string::npos);
  }
  ASSERT_TRUE(svc.ConfirmPairing(*svc.PendingUserCode()));
  // Online shows the whole path: Connect saved the token, and Run, checking every 20ms, found it
  // and started the loop.
  ASSERT_TRUE(test::Eventually([&] { return work.State().Online; }));
  auto cfg = store->Load();
  ASSERT_TRUE(cfg && cfg->Paired());
  EXPECT_EQ(cfg->Server, svc.URL());
  EXPECT_EQ(cfg->Account, "dev@example.com");

  // The service forgets the machine: the loop ends unpaired and the
  // supervisor forgets the pairing, keeping the server.
  svc.RevokeMachine(cfg->Token);
  ASSERT_TRUE(test::Eventually([&] {
    auto c = store->Load();
    return c && !c->Paired();
  }));
  EXPECT_EQ(store->Load()->Server, svc.URL());
  cancel();
  ASSERT_TRUE(sup.Finished().Wait(10s));
  // paired is written by the Connect thread without a lock, so it is read only after this join.
  threads.Wait();
  EXPECT_TRUE(paired) << paired.error().Text();
  base::MutexLock l(mu);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  // The check also shows that the revocation was not reported as an error.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// Once the user has confirmed, the service counts the machine as paired, so a failed write must
// not lose the token: the runner works with the kept pairing, lists it as unsaved, and the file
// catches up later.
TEST_F(SupervisorTest, APairingMadeOnAFullDiskIsKeptAndSavedWhenThereIsRoom) {
  auto disk = test::SmallDisk::Mount(256 * 1024);
  if (!disk) GTEST_SKIP() << disk.error().Text();
  auto s = config::Store::OpenAt((*disk)->Dir() + "/config");
  ASSERT_TRUE(s);
  config::Store small = *s;
  ASSERT_TRUE(small.Update([](config::Config&) { return base::Ok(); }));
  runner::Runner work(small, test::FastRunner());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Mutex mu;
  std::string code;
  std::vector<std::string> errors;
  SupervisorHooks hooks;
  hooks.pairing = [&](const std::string& c, const std::string&) {
    base::MutexLock l(mu);
    code = c;
  };
  hooks.fail = [&](const base::Error& e) {
    base::MutexLock l(mu);
    errors.push_back(e.Text());
  };
  Supervisor sup(small, work, ctx, hooks, 20ms);
  sup.pollUnit = 10ms;
  base::Threads threads;
  threads.Go([&] { sup.Run(); });

  // Starts as a failure, so the final check passes only if Connect itself returned success.
  base::Result<void> paired = base::Fail("not yet");
  threads.Go([&] { paired = sup.Connect(svc.URL()); });
  ASSERT_TRUE(test::Eventually([&] {
    base::MutexLock l(mu);
    return !code.empty();
  }));
  // The user confirms while the disk is full: the service has made the
  // machine and handed out its token.
  (*disk)->Fill();
  ASSERT_TRUE(svc.ConfirmPairing(*svc.PendingUserCode()));
  ASSERT_TRUE(test::Eventually([&] { return work.State().Online; }));
  EXPECT_EQ(work.State().Unsaved, std::vector<std::string>{"the pairing"});
  // Reads the file itself, because the store can answer with a pairing that is not written yet.
  auto onDisk = [&] { return config::Decode(base::fs::ReadFile(small.Dir() + "/config.json").value_or("")); };
  EXPECT_FALSE(onDisk()->Paired());

  // With room again, it is written on the next cycle.
  (*disk)->MakeRoom();
  ASSERT_TRUE(test::Eventually([&] {
    auto c = onDisk();
    return c && c->Paired();
  }));
  // The same token on both sides shows that the kept pairing was written, not a second one made.
  EXPECT_EQ(onDisk()->Token, small.Load()->Token);
  EXPECT_TRUE(test::Eventually([&] { return work.State().Unsaved.empty(); }));
  cancel();
  ASSERT_TRUE(sup.Finished().Wait(10s));
  threads.Wait();
  EXPECT_TRUE(paired) << paired.error().Text();
  base::MutexLock l(mu);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(SupervisorTest, RestartEndsTheRunningLoopAndStartsItAgain) {
  // The token is put straight into the configuration, so Run finds a paired machine without any
  // Connect.
  ASSERT_TRUE(store->Update([&](config::Config& c) -> base::Result<void> {
    c.Server = svc.URL();
    c.Token = svc.AddMachine("m");
    return base::Ok();
  }));
  runner::Runner work(*store, test::FastRunner());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Supervisor sup(*store, work, ctx, {}, 20ms);
  base::Threads threads;
  threads.Go([&] { sup.Run(); });
  auto token = store->Load()->Token;
  // The first description marks the first loop as running; restarting before it could leave only
  // one loop to count.
  ASSERT_TRUE(test::Eventually([&] { return svc.Describes(token) == 1; }));
  sup.Restart();
  sup.Restart();  // coalesces with the first
  // A new loop describes the machine afresh.
  ASSERT_TRUE(test::Eventually([&] { return svc.Describes(token) == 2; }));
  cancel();
  ASSERT_TRUE(sup.Finished().Wait(10s));
  EXPECT_FALSE(work.State().Online);
}

}  // namespace
}  // namespace ovrin::menubar
