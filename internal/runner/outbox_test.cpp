// Outcomes that could not be delivered: kept in the outbox and sent by the
// loop's next run, by the rules of delivery; through the application role
// stopped with SIGTERM and killed with SIGKILL while it delivers.

#include "internal/runner/outbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "internal/base/text.h"
#include "internal/workspace/workspace.h"
#include "testing/full_disk_testing.h"
#include "testing/log_testing.h"
#include "testing/runner_e2e_testing.h"
#include "testing/runner_task_testing.h"

namespace ovrin::runner::testing {
namespace {

namespace proc = base::proc;

const std::string kFinish = "/api/v1/runner/tasks/\\d+/finish";

class OutboxTest : public RunnerE2E {
 protected:
  // A task the service handed to this machine, and an outcome for it kept
  // in the outbox (as a run that could not deliver it leaves it).
  int64_t claimed(const std::string& prompt) {
    int64_t id = enqueue({.Prompt = prompt});
    auto t = api::Client(svc.URL(), token).Claim(base::Context::Background());
    EXPECT_TRUE(t && *t && (**t).ID == id);
    return id;
  }
  outbox::entry keep(int64_t id, api::Outcome o, const std::string& worktree = "", const std::string& server = "") {
    outbox::entry e;
    e.server = server.empty() ? svc.URL() : server;
    e.task = id;
    e.worktree = worktree;
    e.outcome = std::move(o);
    EXPECT_TRUE(outbox(home).put(e));
    return e;
  }
  // The finish requests the service answered, in order, with their task.
  std::vector<std::pair<int64_t, int>> finishes() {
    std::vector<std::pair<int64_t, int>> out;
    for (auto& r : svc.Requests()) {
      if (!base::EndsWith(r.path, "/finish")) continue;
      auto parts = base::Split(r.path, '/');
      out.push_back({std::stoll(parts[parts.size() - 2]), r.status});
    }
    return out;
  }
  size_t accepted(int64_t id) {
    size_t n = 0;
    for (auto& [task, status] : finishes()) n += task == id && status / 100 == 2;
    return n;
  }
  static size_t files(const std::string& dir, const std::string& ending) {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) n += base::EndsWith(e.path().string(), ending);
    return n;
  }

  // The application role as its own process, logging to a file.
  std::unique_ptr<proc::Process> application() {
    proc::Spec spec;
    spec.path = OVRIN_RUNNER_EXE;
    spec.env = proc::Environ();
    spec.env->push_back("SHELL=");  // no login shell to ask for the search path
    spec.stderrMode = proc::Out::Tail;
    spec.tailLimit = 1 << 20;
    auto p = proc::Process::Start(spec);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }
  static void stop(proc::Process& p, int sig, const std::string& why) {
    ASSERT_EQ(::kill(p.Pid(), sig), 0);
    auto exit = p.Wait(30s);
    ASSERT_TRUE(exit) << why << ": still running 30 s after the signal";
    p.Drain(5s);
    if (sig == SIGTERM) {
      EXPECT_TRUE(exit->Ok()) << why << ": " << exit->Text() << "\n" << p.Stderr();
    }
  }
};

TEST_F(OutboxTest, KeptOutcomesAreSentOldestFirstByTheRulesOfDelivery) {
  test::Logs logs;
  // Three claimed here (the most the service hands out at once), and one
  // of another service, which this one never hears of.
  int64_t sent = claimed("sent"), refused = claimed("refused"), big = claimed("big"), elsewhere = 9999;
  std::string diff(100, 'd');
  keep(sent, {.Status = "succeeded", .Result = "Done."});
  keep(refused, {.Status = "failed", .Error = "it broke"});
  keep(big, {.Status = "succeeded", .Result = std::string(30000, 'r'), .Diff = diff});
  keep(elsewhere, {.Status = "succeeded"}, "", "https://other.example");
  // What a runner killed while writing leaves: a temporary file, and (on a
  // file system that lost the rename) an entry cut short.
  ASSERT_TRUE(base::fs::WriteFile(home + "/outbox/entry-0000-1.json.x1.tmp", "{\"version\":1,"));
  ASSERT_TRUE(base::fs::WriteFile(home + "/outbox/entry-0001-2.json", "{\"version\":1,\"server\":"));
  svc.InjectFault({.method = "POST",
                   .path = "/api/v1/runner/tasks/" + std::to_string(refused) + "/finish",
                   .count = 1,
                   .status = 401});
  svc.InjectFault(
      {.method = "POST", .path = "/api/v1/runner/tasks/" + std::to_string(big) + "/finish", .count = 1, .status = 413});
  svc.InjectFault({.method = "POST",
                   .path = "/api/v1/runner/tasks/" + std::to_string(sent) + "/finish",
                   .count = 2,
                   .status = 503});

  Runner r(*store, test::FastRunner());
  auto run = start(r);
  ASSERT_TRUE(test::Eventually([&] { return svc.Task(big)->outcome.has_value(); }, 20s));
  ASSERT_TRUE(test::Eventually([&] { return files(home + "/outbox", ".json") == 1; }));
  run->stop();

  EXPECT_EQ(svc.Task(sent)->outcome->Result, "Done.");
  EXPECT_FALSE(svc.Task(refused)->outcome);                  // 401: the service no longer takes it
  EXPECT_EQ(svc.Task(big)->outcome->Result.size(), 20000u);  // sent again cut, without the diff
  EXPECT_EQ(svc.Task(big)->outcome->Diff, "");
  // Oldest first: nothing overtakes an entry the service is refusing for now.
  std::vector<int64_t> order;
  for (auto& [task, status] : finishes()) {
    if (order.empty() || order.back() != task) order.push_back(task);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{sent, refused, big}));
  for (int64_t id : {sent, big}) EXPECT_EQ(accepted(id), 1u) << id;
  auto waiting = outbox(home).list();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].task, elsewhere);
  EXPECT_EQ(files(home + "/outbox", ".tmp"), 0u);
  EXPECT_EQ(files(home + "/outbox", ".damaged"), 1u);
  std::string all = base::Join(logs.lines(), "\n");
  EXPECT_THAT(all, ::testing::HasSubstr("an undelivered result could not be read and was set aside as " + home +
                                        "/outbox/entry-0001-2.json.damaged: "));
  EXPECT_THAT(all, ::testing::HasSubstr(fmt::format("task {}: the kept result was dropped: ", refused)));
  EXPECT_THAT(all, ::testing::HasSubstr(fmt::format("task {}: the kept result was sent", sent)));
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

TEST_F(OutboxTest, WorktreeStaysUntilItsOutcomeIsDelivered) {
  std::string dir = repo("app");
  allow(dir);
  auto ws = workspace::Prepare(base::Context::Background(), home, dir, 70);
  ASSERT_TRUE(ws) << ws.error().Text();
  int64_t id = claimed("old work");
  keep(id, {.Status = "succeeded", .Branch = ws->Branch, .Diff = "+x"}, ws->root);
  // Old enough to be cleaned away, but its outcome still waits.
  auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 15);
  auto s = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  timespec ts[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ws->root.c_str(), ts, 0), 0);

  svc.InjectFault({.method = "POST", .path = kFinish, .count = 1000, .status = 503});
  {
    Runner r(*store, test::FastRunner());
    auto run = start(r);
    ASSERT_TRUE(test::Eventually([&] { return requests("POST", "/finish") >= 2; }));
  }
  EXPECT_TRUE(base::fs::IsDir(ws->root));
  svc.ClearFaults();
  {
    Runner r(*store, test::FastRunner());
    auto run = start(r);
    ASSERT_TRUE(test::Eventually([&] { return svc.Task(id)->outcome.has_value(); }));
    ASSERT_TRUE(test::Eventually([&] { return outbox(home).list().empty(); }));
  }
  {
    Runner r(*store, test::FastRunner());  // the next start cleans it away
    auto run = start(r);
    ASSERT_TRUE(test::Eventually([&] { return r.State().Online; }));
  }
  EXPECT_FALSE(base::fs::Exists(ws->root));
  EXPECT_EQ(accepted(id), 1u);
}

TEST_F(OutboxTest, ApplicationStoppedWhileTheServiceIsAwayDeliversOnceWhenItIsBack) {
  // Whatever the task's outcome (here the application finds no agent and
  // the task fails at once), it must reach the service exactly once.
  svc.InjectFault({.method = "POST", .path = kFinish, .count = 100000, .status = 503});
  int64_t id = enqueue({.ThreadID = 80, .Prompt = "quick one"});
  auto app = application();
  ASSERT_TRUE(app);
  // The outcome is being retried against 503.
  ASSERT_TRUE(test::Eventually([&] { return requests("POST", "/finish") >= 2; }, 30s)) << app->Stderr();
  stop(*app, SIGTERM, "stopped while retrying");
  EXPECT_THAT(app->Stderr(),
              ::testing::HasSubstr(fmt::format("task {}: the result is kept and sent when the runner is back", id)));
  EXPECT_FALSE(svc.Task(id)->outcome);

  svc.ClearFaults();
  auto again = application();
  ASSERT_TRUE(again);
  ASSERT_TRUE(test::Eventually([&] { return svc.Task(id)->outcome.has_value(); }, 30s)) << again->Stderr();
  ASSERT_TRUE(test::Eventually([&] { return outbox(home).list().empty(); }));
  stop(*again, SIGTERM, "the second run");
  EXPECT_EQ(accepted(id), 1u);
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

TEST_F(OutboxTest, AnOutcomeTheFullDiskCannotTakeWaitsInMemoryUntilItIsSavedOrSent) {
  auto disk = test::SmallDisk::Mount(512 * 1024);
  if (!disk) GTEST_SKIP() << disk.error().Text();
  auto s = config::Store::OpenAt((*disk)->Dir() + "/config");
  ASSERT_TRUE(s);
  config::Store small = *s;
  ASSERT_TRUE(small.Update([&](config::Config& c) -> base::Result<void> {
    c.Server = svc.URL();
    c.Token = token;
    return base::Ok();
  }));
  ASSERT_TRUE(base::fs::MakeDirs(small.Dir() + "/outbox", 0700));
  test::Logs logs;
  svc.InjectFault({.method = "POST", .path = kFinish, .count = 100000, .status = 503});
  Runner r(small, test::FastRunner());
  auto run = start(r);
  ASSERT_TRUE(test::Eventually([&] { return r.State().Online; }));
  (*disk)->Fill();

  // Whatever the task makes of a full disk, its outcome is kept: the
  // service is away, the delivery's attempts run out, and it waits in memory.
  int64_t id = enqueue({.ThreadID = 95, .Prompt = "hello"});
  std::string what = fmt::format("the result of task {}", id);
  ASSERT_TRUE(test::Eventually([&] { return r.State().Unsaved == std::vector<std::string>{what}; }, 20s))
      << base::Join(logs.lines(), "\n");
  ASSERT_TRUE(test::Eventually([&] { return r.State().Tasks.empty(); }));
  EXPECT_EQ(files(small.Dir() + "/outbox", ".json"), 0u);
  EXPECT_THAT(
      base::Join(logs.lines(), "\n"),
      ::testing::HasSubstr(fmt::format("the disk is full: the result of task {} waits in memory to be saved", id)));

  // With room, the loop writes it; with the service back, it is sent once.
  (*disk)->MakeRoom();
  ASSERT_TRUE(test::Eventually([&] { return files(small.Dir() + "/outbox", ".json") == 1; }));
  EXPECT_TRUE(test::Eventually([&] { return r.State().Unsaved.empty(); }));
  svc.ClearFaults();
  ASSERT_TRUE(test::Eventually([&] { return svc.Task(id)->outcome.has_value(); }, 20s));
  EXPECT_TRUE(test::Eventually([&] { return files(small.Dir() + "/outbox", ".json") == 0; }));
  EXPECT_EQ(accepted(id), 1u);

  // Sent from memory as well, when the service is back before there is room.
  svc.InjectFault({.method = "POST", .path = kFinish, .count = 100000, .status = 503});
  (*disk)->Fill();
  int64_t next = enqueue({.ThreadID = 96, .Prompt = "hello"});
  ASSERT_TRUE(test::Eventually([&] { return !r.State().Unsaved.empty(); }, 20s));
  svc.ClearFaults();
  ASSERT_TRUE(test::Eventually([&] { return svc.Task(next)->outcome.has_value(); }, 20s));
  EXPECT_TRUE(test::Eventually([&] { return r.State().Unsaved.empty(); }));
  run->stop();
  (*disk)->MakeRoom();
  EXPECT_EQ(accepted(next), 1u);
  EXPECT_EQ(files(small.Dir() + "/outbox", ".json"), 0u);
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

TEST_F(OutboxTest, ApplicationKilledWhileItWritesTheOutboxStartsCleanly) {
  // The first attempt is refused as too large, so the entry is cut and
  // written again: the kill lands around the outbox's writes.
  int64_t thread = 90;
  for (auto after : {0ms, 2ms, 10ms}) {
    SCOPED_TRACE(after.count());
    svc.ClearFaults();
    svc.InjectFault({.method = "POST", .path = kFinish, .count = 100000, .status = 413});
    size_t before = requests("POST", "/finish");
    int64_t id = enqueue({.ThreadID = thread++, .Prompt = "large result"});
    auto app = application();
    ASSERT_TRUE(app);
    ASSERT_TRUE(test::Eventually([&] { return requests("POST", "/finish") > before; }, 30s)) << app->Stderr();
    std::this_thread::sleep_for(after);
    stop(*app, SIGKILL, "killed");

    svc.ClearFaults();
    auto again = application();
    ASSERT_TRUE(again);
    ASSERT_TRUE(test::Eventually([&] { return svc.Task(id)->outcome.has_value(); }, 30s)) << again->Stderr();
    ASSERT_TRUE(test::Eventually([&] { return outbox(home).list().empty(); }));
    stop(*again, SIGTERM, "the next start");
    EXPECT_EQ(accepted(id), 1u);
    EXPECT_EQ(files(home + "/outbox", ".tmp"), 0u);
  }
}

}  // namespace
}  // namespace ovrin::runner::testing
