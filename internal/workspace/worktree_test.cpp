// The thread's worktree when things go wrong, with real git in a repository
// large enough that checking it out takes a while: a worktree addition
// stopped or killed part way, a commit cut short by its time limit, a
// repository moved or cloned afresh, submodules, and an agent that leaves the
// thread's branch.
#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "internal/workspace/git_run.h"
#include "internal/workspace/workspace_testing.h"

namespace ovrin::workspace {
namespace {

using namespace ovrin::workspace::testing;
using ::testing::HasSubstr;

class WorktreeTest : public WorkspaceTest {
 protected:
  // One repository of 2,000 files for the whole suite; tests clone it. (The
  // runner's own tests use one of 20,000.)
  static void SetUpTestSuite() {
    bigDir = std::make_unique<test::TempDir>("ovrin-ws-big-");
    big = bigDir->path;
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    for (int d = 0; d < 20; ++d) {
      ASSERT_TRUE(fs::MakeDirs(fmt::format("{}/d{}", big, d), 0755));
      for (int f = 0; f < 100; ++f) {
        ASSERT_TRUE(fs::WriteFile(fmt::format("{}/d{}/f{}.txt", big, d, f), fmt::format("{} {}\n", d, f), 0644));
      }
    }
    run(big, {"init", "--quiet", "--initial-branch=main"});
    commitAll(big, "two thousand files");
  }
  static void TearDownTestSuite() { bigDir.reset(); }

  // A clone of the big repository at path (its objects linked, not copied).
  void cloneBig(const std::string& path) { run(tmp, {"clone", "--quiet", "--local", big, path}); }

  // The worktree holds every file of its commit and nothing is missing.
  void complete(const Workspace& ws) {
    EXPECT_TRUE(fs::Exists(ws.root + "/d19/f99.txt"));
    EXPECT_EQ(run(ws.root, {"status", "--porcelain"}), "");
    EXPECT_EQ(run(ws.root, {"symbolic-ref", "--short", "HEAD"}), ws.Branch);
    EXPECT_FALSE(fs::Exists(ws.gitDir + "/locked"));
    EXPECT_FALSE(fs::Exists(ws.gitDir + "/index.lock"));
  }
  // A change in the workspace is committed on its branch.
  void commits(const Workspace& ws, const std::string& file) {
    write(ws.Dir + "/" + file, "work\n");
    auto saved = ws.Save(bg, "Ovrin task: " + file);
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(saved->Branch, ws.Branch);
    EXPECT_THAT(saved->Diff, HasSubstr("+++ b/" + file));
    EXPECT_EQ(run(ws.root, {"log", "-1", "--format=%s"}), "Ovrin task: " + file);
  }

  static inline std::unique_ptr<test::TempDir> bigDir;
  static inline std::string big;
};

TEST_F(WorktreeTest, AdditionStoppedOrKilledPartWayIsMadeAgainInFull) {
  std::string repo = tmp + "/repo";
  cloneBig(repo);
  Timings quick;
  quick.grace = 2s;
  quick.lockWait = 100ms;
  int64_t thread = 10;
  for (auto moment : {0ms, 15ms, 60ms}) {
    SCOPED_TRACE(moment.count());
    // Stopped: the task's context ends while git checks the files out.
    {
      auto [stop, cancel] = base::WithTimeout(bg, moment);
      auto ws = Prepare(stop, home, repo, thread, quick);
      if (!ws) {
        EXPECT_FALSE(fs::Exists(home + "/worktrees/" + std::to_string(thread))) << ws.error().Text();
        EXPECT_THAT(run(repo, {"worktree", "list"}), Not(HasSubstr("worktrees/" + std::to_string(thread))));
      }
      auto again = Prepare(bg, home, repo, thread, quick);
      ASSERT_TRUE(again) << again.error().Text();
      complete(*again);
      commits(*again, "stopped.txt");
      ++thread;
    }
    // Killed: the runner died with the addition under way; its git was
    // killed outright and left its half-made, locked worktree.
    {
      std::string root = home + "/worktrees/" + std::to_string(thread);
      ASSERT_TRUE(fs::MakeDirs(home + "/worktrees"));
      auto spec = gitSpec(repo, {"worktree", "add", "-b", "ovrin/task-" + std::to_string(thread), root, "HEAD"});
      auto git = base::proc::Process::Start(spec);
      ASSERT_TRUE(git);
      std::this_thread::sleep_for(moment);
      (*git)->SignalGroup(SIGKILL);
      (*git)->Wait();
      // Killed while it made the branch, it leaves the branch's lock too.
      ASSERT_TRUE(fs::MakeDirs(repo + "/.git/refs/heads/ovrin"));
      write(repo + "/.git/refs/heads/ovrin/task-" + std::to_string(thread) + ".lock", "");
      auto ws = Prepare(bg, home, repo, thread, quick);
      ASSERT_TRUE(ws) << ws.error().Text();
      complete(*ws);
      commits(*ws, "killed.txt");
      ++thread;
    }
  }
}

TEST_F(WorktreeTest, CommitCutShortLeavesNoLockForTheNextOne) {
  std::string repo = tmp + "/repo";
  cloneBig(repo);
  auto ws = Prepare(bg, home, repo, 30);
  ASSERT_TRUE(ws) << ws.error().Text();
  // A large untracked output keeps "git add" busy past the time limit.
  std::string blob(48u << 20, '\0');
  for (size_t i = 0; i < blob.size(); i += 4096) blob[i] = char(i * 7919 >> 12);
  write(ws->Dir + "/output.bin", blob);
  for (auto limit : {5ms, 50ms, 200ms}) {
    SCOPED_TRACE(limit.count());
    auto [commit, cancel] = base::WithTimeout(bg, limit);
    (void)ws->Save(commit, "Ovrin task 1: cut short");
    EXPECT_FALSE(fs::Exists(ws->gitDir + "/index.lock"));
  }
  // A git killed outright leaves its lock; no git holds it any more.
  write(ws->gitDir + "/index.lock", "");
  commits(*ws, "after.txt");
  EXPECT_EQ(run(ws->root, {"ls-files", "output.bin"}), "output.bin");
}

TEST_F(WorktreeTest, MovedRepositoryIsRepairedAndAFreshCloneStartsAgain) {
  std::string repo = tmp + "/repo";
  cloneBig(repo);
  auto first = Prepare(bg, home, repo, 40);
  ASSERT_TRUE(first) << first.error().Text();
  commits(*first, "before-move.txt");

  // Moved: git still knows its worktree and the link is mended.
  std::string moved = tmp + "/moved";
  ASSERT_EQ(::rename(repo.c_str(), moved.c_str()), 0);
  auto after = Prepare(bg, home, moved, 40);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->root, first->root);
  EXPECT_TRUE(fs::Exists(after->Dir + "/before-move.txt"));
  complete(*after);

  // Cloned afresh where it was: the old worktree is moved aside, a new one
  // starts from the clone's HEAD, and Clean later takes the old one away.
  ASSERT_TRUE(fs::RemoveAll(moved));
  run(tmp, {"clone", "--quiet", "--local", big, moved});
  auto fresh = Prepare(bg, home, moved, 40);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  complete(*fresh);
  EXPECT_FALSE(fs::Exists(fresh->Dir + "/before-move.txt"));
  commits(*fresh, "after-clone.txt");
  std::vector<std::string> aside;
  for (auto& e : std::filesystem::directory_iterator(home + "/worktrees")) {
    if (e.path().filename().string().starts_with("40.lost-")) aside.push_back(e.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::Exists(aside[0] + "/before-move.txt"));
  Clean(bg, home, std::chrono::seconds(0), {fresh->root});
  EXPECT_FALSE(fs::Exists(aside[0]));
  EXPECT_TRUE(fs::Exists(fresh->root + "/after-clone.txt"));
}

TEST_F(WorktreeTest, SubmodulesComeFromTheCheckoutAndTheirChangesAreNamed) {
  std::string lib = tmp + "/lib", repo = tmp + "/repo";
  makeRepo(lib, {{"lib.txt", "lib\n"}});
  makeRepo(repo, {{"README", "x\n"}});
  run(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "--quiet", lib, "vendor/lib"});
  commitAll(repo, "with a submodule");
  // The submodule's own address is gone: only the checkout has its objects.
  ASSERT_EQ(::rename(lib.c_str(), (tmp + "/lib-gone").c_str()), 0);

  auto ws = Prepare(bg, home, repo, 50);
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ(ws->Notice, "");
  EXPECT_EQ(read(ws->root + "/vendor/lib/lib.txt"), "lib\n");
  EXPECT_EQ(run(ws->root + "/vendor/lib", {"remote", "get-url", "origin"}), lib);

  write(ws->root + "/vendor/lib/lib.txt", "changed inside\n");
  write(ws->root + "/top.txt", "changed outside\n");
  auto saved = ws->Save(bg, "Ovrin task 1: both");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_THAT(saved->Diff, HasSubstr("+++ b/top.txt"));
  ASSERT_EQ(saved->Notices.size(), 1u);
  EXPECT_EQ(saved->Notices[0],
            "The changes inside the submodule vendor/lib were not committed, as they belong to its "
            "own repository; they are still in " +
                ws->root + "/vendor/lib.");
}

TEST_F(WorktreeTest, WorkOffTheThreadsBranchIsCommittedWhereABranchHoldsIt) {
  std::string repo = tmp + "/repo";
  makeRepo(repo, {{"README", "x\n"}});
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> agent;  // what the agent did in git
    std::string want;                             // the branch reported; "own" for one made for the work
  } cases[] = {
      {"detached at the branch", {{"checkout", "--quiet", "--detach"}}, "ovrin/task-60"},
      {"a branch of its own", {{"checkout", "--quiet", "-b", "feature"}}, "ovrin/task-61"},
      {"a branch from before the thread's work", {{"checkout", "--quiet", "-b", "older", "main"}}, "older"},
      {"detached before the thread's work", {{"checkout", "--quiet", "--detach", "main"}}, "own"},
  };
  int64_t thread = 60;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = Prepare(bg, home, repo, thread);
    ASSERT_TRUE(ws) << ws.error().Text();
    // The thread's branch is a step ahead of main.
    write(ws->Dir + "/earlier.txt", "an earlier task\n");
    ASSERT_TRUE(ws->Save(bg, "Ovrin task 0: earlier"));
    auto next = Prepare(bg, home, repo, thread);
    ASSERT_TRUE(next);
    for (auto& args : c.agent) run(next->root, args);
    write(next->Dir + "/work.txt", "the agent's work\n");
    auto saved = next->Save(bg, "Ovrin task 1: off the branch");
    ASSERT_TRUE(saved) << saved.error().Text();
    std::string want = c.want == "own" ? "ovrin/task-" + std::to_string(thread) + "-" +
                                             run(next->root, {"rev-parse", "HEAD"}).substr(0, 12)
                                       : c.want;
    EXPECT_EQ(saved->Branch, want);
    // The reported branch holds the work.
    EXPECT_EQ(run(next->root, {"show", want + ":work.txt"}), "the agent's work");
    if (c.want == "ovrin/task-" + std::to_string(thread)) {
      EXPECT_EQ(run(next->root, {"symbolic-ref", "--short", "HEAD"}), want);
    }
    ++thread;
  }
}

}  // namespace
}  // namespace ovrin::workspace
