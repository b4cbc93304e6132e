// The runner end to end: Run against the development service, with the
// scripted agent and real git.

#include <dirent.h>

#include <set>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "testing/log_testing.h"
#include "testing/runner_e2e_testing.h"
#include "testing/runner_task_testing.h"

namespace ovrin::runner::testing {
namespace {

TEST_F(RunnerE2E, TaskInAGitFolderWorksInTheThreadsWorktree) {
  std::string dir = repo("app");
  allow(dir);
  script("edit", {sessionLine("sess-1"), textLine("Editing."), toolLine("t1", "Edit", {{"file_path", "hello.txt"}}),
                  writeFile("hello.txt", "hello\n"), resultLine("Wrote hello.txt.")});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  // The second line of the prompt is there for the commit message, which takes the first line
  // only.
  int64_t id = enqueue({.ThreadID = 7, .Prompt = "edit the greeting\nplease", .Folder = "app"});
  auto o = outcome(id);
  EXPECT_EQ(o.Status, "succeeded") << o.Error;
  EXPECT_EQ(o.SessionID, "sess-1");
  EXPECT_EQ(o.Result, "Wrote hello.txt.");
  // The 7 is the thread's ID; the task's own ID appears in the commit message instead.
  EXPECT_EQ(o.Branch, "ovrin/task-7");
  EXPECT_NE(o.Diff.find("+hello"), std::string::npos) << o.Diff;
  auto evs = events(id);
  EXPECT_TRUE(hasEvent(evs, "text", "Editing."));
  EXPECT_TRUE(hasEvent(evs, "tool", "Edit: hello.txt"));
  // Committed on the thread's branch, not in the user's checkout.
  std::string worktree = home + "/worktrees/7";
  auto msg = base::proc::Run(
      base::Context::Background(),
      {.path = "git", .args = {"log", "-1", "--format=%s"}, .dir = worktree, .stdoutMode = base::proc::Out::Capture});
  ASSERT_TRUE(msg);
  // %s prints the commit's subject. Had commit passed on the whole prompt, "please" would show up
  // here too.
  EXPECT_EQ(std::string(base::TrimSpace(msg->out)), "Ovrin task " + std::to_string(id) + ": edit the greeting");
  EXPECT_FALSE(base::fs::Exists(dir + "/hello.txt"));
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

TEST_F(RunnerE2E, FolderOutsideGitWorksInPlaceWithANotice) {
  std::string dir = root + "/notes";
  ASSERT_TRUE(base::fs::MakeDirs(dir));
  allow(dir, "notes");
  script("jot", {writeFile("todo.txt", "milk\n"), resultLine("Noted.")});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  int64_t id = enqueue({.ThreadID = 1, .Prompt = "jot it down", .Folder = "notes"});
  auto o = outcome(id);
  EXPECT_EQ(o.Status, "succeeded") << o.Error;
  // commit sets the branch only along with a diff that is not empty, so without changes saved in
  // git both stay empty.
  EXPECT_TRUE(o.Branch.empty());
  EXPECT_TRUE(o.Diff.empty());
  EXPECT_TRUE(base::fs::Exists(dir + "/todo.txt"));
  EXPECT_TRUE(
      hasEvent(events(id), "notice", "This folder is not a git repository, so the work happens in it directly."));
}

TEST_F(RunnerE2E, TasksInOneFolderOutsideGitTakeTurns) {
  std::string dir = root + "/notes";
  ASSERT_TRUE(base::fs::MakeDirs(dir));
  allow(dir, "notes");
  // The marker files show the order: long-ended appears only after the 400 ms sleep, so a second
  // agent let in too early would write short-ran before it.
  script("long", {writeFile("long-began", ""), {{"sleep_ms", 400}}, writeFile("long-ended", ""), resultLine("Long.")});
  script("short", {writeFile("short-ran", ""), resultLine("Short.")});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  int64_t first = enqueue({.ThreadID = 1, .Prompt = "long work", .Folder = "notes"});
  // The first task must hold the folder before the second is queued; otherwise either of them
  // could claim it first.
  ASSERT_TRUE(test::Eventually([&] { return base::fs::Exists(dir + "/long-began"); }));
  // Another thread on purpose: a second task of thread 1 would be refused instead of waiting in
  // admitCode for the folder.
  int64_t second = enqueue({.ThreadID = 2, .Prompt = "short work", .Folder = "notes"});
  // The second task's agent starts only once the first one's has ended.
  ASSERT_TRUE(test::Eventually([&] { return base::fs::Exists(dir + "/short-ran"); }, 20s));
  // The folder is released when the first task's codeHold goes away at the end of doCode, long
  // after its agent wrote this file.
  EXPECT_TRUE(base::fs::Exists(dir + "/long-ended"));
  EXPECT_EQ(outcome(first).Status, "succeeded");
  EXPECT_EQ(outcome(second).Status, "succeeded");
}

TEST_F(RunnerE2E, ScratchAndNewProjectTasks) {
  script("make", {writeFile("main.py", "print(1)\n"), resultLine("Made it.")});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  int64_t scratch = enqueue({.ThreadID = 3, .Prompt = "make a script"});
  int64_t fresh = enqueue({.ThreadID = 4, .Prompt = "make an app", .NewFolder = "My App!"});
  auto s = outcome(scratch);
  EXPECT_EQ(s.Status, "succeeded") << s.Error;
  EXPECT_TRUE(s.Branch.empty());
  EXPECT_TRUE(base::fs::Exists(home + "/scratch/3/main.py"));
  auto n = outcome(fresh);
  EXPECT_EQ(n.Status, "succeeded") << n.Error;
  // Unlike the scratch task, a new project gets a repository, so its files come back as a branch
  // and a diff.
  EXPECT_EQ(n.Branch, "main");
  EXPECT_NE(n.Diff.find("main.py"), std::string::npos);
  // The folder's name is made from the wanted name and the thread's ID: "My App!" in thread 4
  // becomes my-app-4.
  EXPECT_TRUE(base::fs::Exists(userHome + "/Ovrin/my-app-4/main.py"));
}

TEST_F(RunnerE2E, TasksRefusedBeforeTheAgentRuns) {
  std::string dir = repo("app");
  allow(dir);
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  struct Case {
    api::Task task;
    std::string error;
  };
  // Each case has a thread of its own, so that none is refused for a running task of the same
  // thread. The folder name with a quote and a line break checks that the message shows them
  // escaped.
  std::vector<Case> cases = {
      {{.ThreadID = 11, .Prompt = "hello", .Folder = "app", .Isolated = true},
       "a request from somebody else may not work in one of your folders"},
      {{.ThreadID = 12, .Prompt = "hello", .Folder = "nope\"\n"},
       "the folder \"nope\\\"\\n\" is not allowed on this machine"},
      {{.ThreadID = 13, .Prompt = "hello", .Kind = "paint"},
       "this version of Ovrin Runner cannot do \"paint\" tasks; update it"},
      {{.ThreadID = 14, .Prompt = "hello", .Program = "emacs"},
       "this version of Ovrin Runner does not know \"emacs\"; update it"},
      {{.ThreadID = 15, .Prompt = "hello", .SessionID = "keep-me", .Kind = "print", .Device = "X1"},
       "this printer is no longer set up on this machine"},
  };
  std::vector<int64_t> ids;
  for (auto& c : cases) ids.push_back(enqueue(c.task));
  for (size_t i = 0; i < cases.size(); ++i) {
    auto o = outcome(ids[i]);
    EXPECT_EQ(o.Status, "failed");
    EXPECT_EQ(o.Error, cases[i].error);
    // A refused task gives back the session it came with, "keep-me" in the last case and empty in
    // the others, so a refusal does not lose the thread's session.
    EXPECT_EQ(o.SessionID, cases[i].task.SessionID);
  }
  // The refusals come before program::Run, so not one agent was started.
  EXPECT_EQ(agentRuns(), 0u);
}

TEST_F(RunnerE2E, StopFromTheServiceCommitsAndCancels) {
  std::string dir = repo("app");
  allow(dir);
  // The file is written before the long sleep, and SIGINT ends the agent during it, so the result
  // line is never reached.
  script("wait", {sessionLine("sess-w"),
                  writeFile("half.txt", "half done\n"),
                  {{"sigint", "exit"}},
                  {{"sleep_ms", 30000}},
                  resultLine("never")});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  int64_t id = enqueue({.ThreadID = 21, .Prompt = "wait for it", .Folder = "app"});
  // Both conditions matter: a stop that came before half.txt was written would leave nothing to
  // commit, and the diff checked below would be empty.
  ASSERT_TRUE(test::Eventually([&] { return agentRuns() == 1 && base::fs::Exists(home + "/worktrees/21/half.txt"); }));
  ASSERT_TRUE(svc.RequestStop(id));
  auto o = outcome(id);
  // outcomeOf knows only "succeeded" and "failed"; a stop asked for by the service is still
  // reported as "cancelled", with the error text removed.
  EXPECT_EQ(o.Status, "cancelled");
  EXPECT_EQ(o.Error, "");
  EXPECT_EQ(o.SessionID, "sess-w");
  // commit works under a context freed from the task's cancellation, so the stop does not keep the
  // half-done work from being saved.
  EXPECT_NE(o.Diff.find("half done"), std::string::npos);
}

TEST_F(RunnerE2E, ShutdownDeliversRunningTasksAsFailed) {
  // This agent ignores SIGINT and would sleep for a minute, so the shutdown cannot count on it
  // leaving by itself.
  script("wait", {sessionLine("sess-s"), {{"sigint", "ignore"}}, {{"sleep_ms", 60000}}});
  Timings t = test::FastRunner();
  Runner r(*store, t);
  auto run = start(r);
  int64_t id = enqueue({.ThreadID = 22, .Prompt = "wait forever"});
  // Stopped once the agent has told its session (its start alone is too early:
  // it may not have said anything yet).
  ASSERT_TRUE(test::Eventually([&] {
    auto t = svc.Task(id);
    return t && !t->sessions.empty();
  }));
  run->stop();  // Run returns only after the task was delivered
  // Read directly, without waiting as outcome does: the delivery must be over once stop returns.
  // attemptAtLeastOnce makes its first attempt even though the loop's context has ended.
  auto rec = svc.Task(id);
  ASSERT_TRUE(rec && rec->outcome);
  EXPECT_EQ(rec->outcome->Status, "failed");
  EXPECT_EQ(rec->outcome->Error, "The runner was shut down while this was going.");
  EXPECT_EQ(rec->outcome->SessionID, "sess-s");
  // The first check is that Run has returned, the second that it returned success: a shutdown is
  // not an error.
  ASSERT_TRUE(run->result && *run->result);
  EXPECT_FALSE(r.State().Online);
  EXPECT_TRUE(r.State().Tasks.empty());
}

TEST_F(RunnerE2E, SecondTaskOfAThreadIsRefusedAndNonGitFolderTasksQueue) {
  std::string dir = root + "/plain";
  ASSERT_TRUE(base::fs::MakeDirs(dir));
  allow(dir, "plain");
  script("hold", {{{"sigint", "exit"}}, {{"sleep_ms", 30000}}});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  int64_t first = enqueue({.ThreadID = 31, .Prompt = "hold on", .Folder = "plain"});
  ASSERT_TRUE(test::Eventually([&] { return agentRuns() == 1; }));
  // The same thread, even without a folder: refused at once.
  int64_t sameThread = enqueue({.ThreadID = 31, .Prompt = "hello"});
  auto o = outcome(sameThread);
  EXPECT_EQ(o.Error, "a task of this thread is still going");
  // Another thread in the same non-git folder waits for the first.
  int64_t queued = enqueue({.ThreadID = 32, .Prompt = "hello", .Folder = "plain"});
  // A task waiting in admitCode for its folder is already listed as going, although it has no
  // agent yet.
  ASSERT_TRUE(test::Eventually([&] { return r.State().Tasks.size() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agentRuns(), 1u);
  EXPECT_FALSE(svc.Task(queued)->outcome);
  // Ending the first task releases the folder, and the queued task claims it on its next try.
  svc.RequestStop(first);
  EXPECT_EQ(outcome(first).Status, "cancelled");
  EXPECT_EQ(outcome(queued).Status, "succeeded");
  // The two are the held task and the queued one; the refused task never got as far as an agent.
  EXPECT_EQ(agentRuns(), 2u);
}

TEST_F(RunnerE2E, ThreeTasksAtOnceAndABurstOfFive) {
  script("nap", {{{"sleep_ms", 300}}, resultLine("rested")});
  Runner r(*store, test::FastRunner());
  size_t most = 0;
  base::Mutex mu;
  // Set before the start, so that no change is missed. The callback may run on the runner's
  // threads, hence the lock around most.
  r.SetChanged([&](const State& s) {
    base::MutexLock l(mu);
    most = std::max(most, s.Tasks.size());
  });
  auto run = start(r);
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(enqueue({.ThreadID = 40 + i, .Prompt = "nap a while"}));
  for (auto id : ids) EXPECT_EQ(outcome(id).Status, "succeeded");
  base::MutexLock l(mu);
  // Equality checks both sides: three tasks did overlap, which the 300 ms naps give time for, and
  // a fourth never joined them.
  EXPECT_EQ(most, 3u);
}

TEST_F(RunnerE2E, BackOffDoublesToSixtySecondsAndResets) {
  Timings t = test::FastRunner();
  base::Mutex mu;
  std::vector<base::Duration> waits;
  t.cycle = 5s;
  t.backoffUnit = 5s;
  t.backoffMax = 60s;
  // Record the waits instead of sleeping; end after enough cycles.
  t.wait = [&](const base::Context& ctx, base::Duration d) {
    base::MutexLock l(mu);
    waits.push_back(d);
    // Answering false ends the loop as a quit would. The context passed to Run below never ends,
    // so the ninth wait is what lets Run return.
    return !ctx.IsDone() && waits.size() < 9;
  };
  svc.InjectFault(
      {.method = "PUT", .path = "/api/v1/runner", .count = 5, .status = 500, .body = "{\"message\":\"down\"}"});
  Runner r(*store, t);
  EXPECT_TRUE(r.Run(base::Context::Background()));
  using std::chrono::seconds;
  // The first cycle starts without a wait. The five failures then give 5 s doubled to 10, 20 and
  // 40, and 80 and 160 held to 60; the first success brings back the 5 s cycle. That makes 1 + 5 +
  // 3 = 9 waits.
  std::vector<base::Duration> want = {seconds(0),  seconds(10), seconds(20), seconds(40), seconds(60),
                                      seconds(60), seconds(5),  seconds(5),  seconds(5)};
  EXPECT_EQ(waits, want);
  // The text of the failures is gone again after a successful cycle.
  EXPECT_EQ(r.State().Problem, "");
}

TEST_F(RunnerE2E, RefusedTokenOrNoTokenEndsRunAsNotConnected) {
  for (std::string path : {"/api/v1/runner", "/api/v1/runner/tasks/claim"}) {
    svc.ClearFaults();
    // The description is sent with PUT and the claim with POST; a single 401 to either must end
    // Run, with no further attempt.
    svc.InjectFault(
        {.method = base::EndsWith(path, "claim") ? "POST" : "PUT", .path = path, .count = 1, .status = 401});
    Runner r(*store, test::FastRunner());
    auto res = r.Run(base::Context::Background());
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), NotConnected())) << res.error().Text();
  }
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  ASSERT_TRUE(test::Eventually([&] { return r.State().Online; }));
  // Here the service refuses nothing: the running loop has to notice by itself that the token is
  // gone from the configuration.
  ASSERT_TRUE(store->Update([](config::Config& c) -> base::Result<void> {
    c.Token.clear();
    return base::Ok();
  }));
  ASSERT_TRUE(run->ended.Wait(10s));
  ASSERT_TRUE(run->result && !*run->result);
  EXPECT_TRUE(base::Is(run->result->error(), NotConnected()));
}

TEST_F(RunnerE2E, DescriptionFollowsTheFoldersAndPausedClaimsNothing) {
  std::string dir = repo("app");
  Runner r(*store, test::FastRunner());
  // Paused before the start, so that not even the first cycle can claim a task.
  r.SetPaused(true);
  auto run = start(r);
  ASSERT_TRUE(test::Eventually([&] { return svc.Describes(token) == 1; }));
  auto d = svc.Description(token);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Folders.empty());
  EXPECT_EQ(d->Kinds, (std::vector<std::string>{"code", "print"}));
  ASSERT_EQ(d->Programs.size(), 1u);
  EXPECT_EQ(d->Programs[0].ID, "claude");
  EXPECT_EQ(d->ClaudeLogin, d->Programs[0].Login);
  // Allowing a folder changes the description, which must make the running loop send it a second
  // time.
  allow(dir);
  ASSERT_TRUE(test::Eventually([&] { return svc.Describes(token) == 2; }));
  d = svc.Description(token);
  ASSERT_EQ(d->Folders.size(), 1u);
  EXPECT_EQ(d->Folders[0].Name, "app");
  EXPECT_TRUE(d->Folders[0].Git);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc.Describes(token), 2);  // unchanged descriptions are not sent again
  // Looks through the requests of the whole test: being paused stops the claims but not the
  // descriptions, and the runner still counts as online.
  for (auto& req : svc.Requests()) EXPECT_NE(req.path, "/api/v1/runner/tasks/claim");
  EXPECT_TRUE(r.State().Online);
}

TEST_F(RunnerE2E, RejectedOutcomeIsResentCutAndWithoutDiff) {
  // 30000 is below kResultLimit, so outcomeOf leaves the result whole, and above kCutResult, so
  // the cut in sendOnce shows.
  std::string big(30000, 'x');
  script("big", {writeFile("f.txt", "changed\n"), resultLine(big)});
  svc.InjectFault({.method = "POST", .path = "/api/v1/runner/tasks/\\d+/finish", .count = 1, .status = 413});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  // A new project is a git repository, so the first attempt carries a diff that the second can
  // leave out.
  int64_t id = enqueue({.ThreadID = 51, .Prompt = "big result", .NewFolder = "big"});
  auto o = outcome(id);
  EXPECT_EQ(o.Status, "succeeded");
  EXPECT_TRUE(o.Diff.empty());
  // The limit includes the mark: "\n[cut]" takes 6 of the 20000 characters, which leaves 19994 of
  // the result.
  EXPECT_EQ(o.Result.size(), 20000u);
  EXPECT_TRUE(base::EndsWith(o.Result, "\n[cut]"));
  EXPECT_EQ(requests("POST", "/finish"), 2u);
}

TEST_F(RunnerE2E, SessionIsKeptWhenTheAgentReportsNone) {
  script("quiet", {resultLine("ok")});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  int64_t id = enqueue({.ThreadID = 61, .Prompt = "quiet please", .SessionID = "old-session"});
  auto o = outcome(id);
  EXPECT_EQ(o.Status, "succeeded");
  // The script reports no session, so outcomeOf falls back to the one the task came with.
  EXPECT_EQ(o.SessionID, "old-session");
}

TEST_F(RunnerE2E, ClaimAnsweredWithoutATaskStartsNothing) {
  test::Logs logs;
  const std::string claim = "/api/v1/runner/tasks/claim";
  // Answers 200 that hold no task, one run of them before a real task and
  // one after it.
  std::vector<std::string> empty = {"{\"data\": null}", "{}", "{\"data\": {}}", "{\"data\": {\"prompt\": \"go\"}}",
                                    "{\"data\": {\"id\": 0, \"prompt\": \"go\", \"thread_id\": 4}}"};
  for (auto& body : empty) svc.InjectFault({.method = "POST", .path = claim, .count = 1, .status = 200, .body = body});
  Runner r(*store, test::FastRunner());
  auto run = start(r);
  // More than five claims means that the five prepared answers are used up and an ordinary one has
  // been asked for, which separates the two runs of empty answers.
  ASSERT_TRUE(test::Eventually([&] { return requests("POST", "/tasks/claim") > empty.size(); }));
  int64_t id = enqueue({.ThreadID = 71, .Prompt = "hello"});
  EXPECT_EQ(outcome(id).Status, "succeeded");
  for (auto& body : {"{}", "{\"data\": null}"})
    svc.InjectFault({.method = "POST", .path = claim, .count = 1, .status = 200, .body = body});
  size_t before = requests("POST", "/tasks/claim");
  // At least three more claims: two for the faults just injected and one beyond them.
  ASSERT_TRUE(test::Eventually([&] { return requests("POST", "/tasks/claim") > before + 2; }));
  EXPECT_TRUE(r.State().Online);
  EXPECT_EQ(r.State().Problem, "");
  // Stopped first, so that the requests and log lines counted below no longer change.
  run->stop();

  EXPECT_EQ(agentRuns(), 1u);
  // The answer with the ID 0 must not be taken for a task; if it were, its progress or outcome
  // would go to such a path.
  for (auto& req : svc.Requests()) EXPECT_FALSE(base::StartsWith(req.path, "/api/v1/runner/tasks/0/")) << req.path;
  size_t said = 0;
  for (auto& line : logs.lines())
    said += line.find("Ovrin answered a claim without a task; taking it as no task") != std::string::npos;
  // Seven empty answers, five and then two, yet one line for each run: the real task in between
  // starts the count afresh.
  EXPECT_EQ(said, 2u);  // once per run of such answers
  EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n");
}

}  // namespace
}  // namespace ovrin::runner::testing
