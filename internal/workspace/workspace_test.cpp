/*
 * Checks how work folders for threads are prepared, saved, cleaned and locked, by running git on
 * repositories in a temporary folder, and also covers the git runner, its error text and the slug
 * function. The usual path is that makeRepo builds a repository, Prepare or PrepareNew returns a
 * workspace for a thread number, the test writes under its Dir, and Save commits the files and
 * returns the diff. The thread number ties these together: it names the worktree, branch, scratch
 * folder and lock file, so repeating a number under one home returns to the same place. The
 * fixture and some tests change environment variables of the whole process, so tests must not
 * overlap within one process.
 */
#include "internal/workspace/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/cleanup.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/workspace/git_run.h"
#include "internal/workspace/workspace_testing.h"

namespace ovrin::workspace {
namespace {

using namespace ovrin::workspace::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- the git runner

TEST_F(WorkspaceTest, GitRunnerTurnsOffHooksAndPromptsAndReportsErrors) {
  // A stand-in git that shows what it was given.
  std::string bin = tmp + "/bin";
  // The script switches on $3 because the runner puts two arguments, "-c" and
  // "core.hooksPath=/dev/null", before the caller's, which makes the caller's first argument the
  // third. Without a matching case it prints one line per argument, so "a b" stays on one line
  // only if it was passed unsplit.
  write(bin + "/git",
        "#!/bin/sh\n"
        "case \"$3\" in\n"
        "  fail) echo '  fatal: boom  ' >&2; exit 3;;\n"
        "  quiet) exit 4;;\n"
        "  hang) exec sleep 30;;\n"
        "  term) trap 'echo ended > \"$MARK\"; exit 143' TERM; sleep 30 & wait; exit 0;;\n"
        "  stubborn) trap '' TERM; sleep 30; exit 0;;\n"
        "esac\n"
        "for a in \"$@\"; do echo \"arg:$a\"; done\n"
        "echo \"prompt:$GIT_TERMINAL_PROMPT locks:$GIT_OPTIONAL_LOCKS\"\n"
        "env | grep -c '^GIT_TERMINAL_PROMPT='\n"
        "pwd\n"
        "printf '\\n\\n'\n");
  // write creates files with mode 0644, and a lookup through PATH needs the execute bit.
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  std::string oldPath = base::proc::Getenv("PATH");
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  base::Cleanup restore([oldPath] {
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("GIT_TERMINAL_PROMPT");
  });

  auto out = git(bg, tmp, {"status", "a b"});
  ASSERT_TRUE(out) << out.error().Text();
  auto real = fs::RealPath(tmp);
  // The "1" line is the count of GIT_TERMINAL_PROMPT entries: the runner must replace the
  // inherited one, not add a second. The script ends with blank lines but the expected text ends
  // at the path, so trailing newlines have to be stripped. The path is resolved first because pwd
  // may print it without symbolic links.
  EXPECT_EQ(*out, "arg:-c\narg:core.hooksPath=/dev/null\narg:status\narg:a b\nprompt:0 locks:0\n1\n" + *real);

  struct Case {
    std::string arg, want;
  } cases[] = {
      {"fail", "git: fatal: boom"},
      {"quiet", "git: exit status 4"},
  };
  // "fail" exits with 3, yet its trimmed error output is the message. "quiet" prints nothing, so
  // the exit status has to stand in for it.
  for (auto& c : cases) {
    auto r = git(bg, tmp, {c.arg});
    ASSERT_FALSE(r) << c.arg;
    EXPECT_EQ(r.error().Text(), c.want);
  }

  auto started = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(bg, 200ms);
  auto hung = git(ctx, tmp, {"hang"});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Text(), "git: context deadline exceeded");
  // The limit lies well above the 200ms deadline and well below the 30s sleep, so it holds only if
  // the process was ended and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A stopped git is asked to end first, so that it can take its locks away;
  // one that does not end is killed after the grace.
  std::string mark = tmp + "/ended";
  ::setenv("MARK", mark.c_str(), 1);
  // In "term" the sleep runs in the background because a shell waiting in "wait" handles a trapped
  // signal at once, whereas a foreground sleep would delay the trap until it finished. "stubborn"
  // ignores TERM, so only a kill ends it early.
  for (std::string how : {"term", "stubborn"}) {
    SCOPED_TRACE(how);
    (void)fs::RemoveAll(mark);
    auto [stop, cancelStop] = base::WithTimeout(bg, 100ms);
    // The last argument is the grace: the request to end comes after 100ms, and a git that ignores
    // it has 300ms more.
    auto r = git(stop, tmp, {how}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "git: context deadline exceeded");
    // Only the trap in "term" writes the mark, so its presence shows that TERM arrived and that
    // there was time to act on it. A direct kill would leave no mark.
    EXPECT_EQ(fs::Exists(mark), how == "term");
  }
  ::unsetenv("MARK");
}

// Progress, "HEAD is now at" and hint lines are dropped, and the remaining lines keep their order.
// A carriage return counts as a line break too, or the "10%" and "100%" updates would be seen as
// one line. Text with nothing but progress gives an empty message.
TEST(GitMessage, KeepsWhatWentWrongWithoutProgressOrHints) {
  struct Case {
    std::string err, want;
  } cases[] = {
      {"Preparing worktree (new branch 'ovrin/task-7')\nfatal: '/h/worktrees/7' already exists\n",
       "fatal: '/h/worktrees/7' already exists"},
      {"Updating files:  10% (2/20)\rUpdating files: 100% (20/20), done.\nHEAD is now at 1a2b3c4 first\n"
       "error: cannot lock ref\nhint: see git help\nfatal: the end\n",
       "error: cannot lock ref\nfatal: the end"},
      {"  warning: something odd  \n", "warning: something odd"},
      {"Preparing worktree (checking out 'x')\n", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(gitMessage(c.err), c.want) << c.err;
}

// ---- preparing

TEST_F(WorkspaceTest, WorktreeStartsInTheAllowedSubfolderFromTheLastCommit) {
  std::string repo = tmp + "/repo";
  makeRepo(repo, {{"app/main.c", "int main;\n"}, {"README", "hello\n"}});
  // Taken before the edits below, to compare with the base that the workspace records.
  std::string head = run(repo, {"rev-parse", "HEAD"});
  // Uncommitted work in the user's checkout stays there.
  write(repo + "/app/main.c", "edited by the user\n");
  // One tracked file is edited and one untracked file added, so neither kind of uncommitted work
  // may show up in the worktree.
  write(repo + "/app/new.c", "untracked\n");

  // Thread 7 gives both the folder "worktrees/7" and the branch "ovrin/task-7". The worktree holds
  // the whole repository, while Dir points to "app" inside it, matching the folder that was
  // allowed.
  auto ws = Prepare(bg, home, repo + "/app", 7);
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ(ws->root, home + "/worktrees/7");
  EXPECT_EQ(ws->Dir, home + "/worktrees/7/app");
  EXPECT_EQ(ws->Branch, "ovrin/task-7");
  EXPECT_EQ(ws->base, head);
  EXPECT_FALSE(ws->New);
  EXPECT_EQ(ws->Notice,
            "Your checkout has uncommitted changes. This task starts from the last commit and does not see them.");
  EXPECT_EQ(read(ws->Dir + "/main.c"), "int main;\n");
  EXPECT_FALSE(fs::Exists(ws->Dir + "/new.c"));
  // symbolic-ref fails on a detached HEAD, so this also proves that a branch is checked out.
  EXPECT_EQ(run(ws->root, {"symbolic-ref", "--short", "HEAD"}), "ovrin/task-7");
  struct stat st {};
  ASSERT_EQ(::stat((home + "/worktrees").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The user's checkout is untouched.
  EXPECT_EQ(read(repo + "/app/main.c"), "edited by the user\n");
  EXPECT_EQ(run(repo, {"symbolic-ref", "--short", "HEAD"}), "main");
}

TEST_F(WorkspaceTest, PrepareRefusals) {
  std::string empty = tmp + "/empty";
  // With no files makeRepo skips the commit, so HEAD names a branch that does not exist yet.
  makeRepo(empty, {});
  std::string repo = tmp + "/repo";
  makeRepo(repo, {{"README", "x\n"}});
  // This folder exists in the checkout only. A worktree made from the last commit would not
  // contain it, so there would be no folder to work in.
  write(repo + "/fresh/file", "not committed\n");

  std::string bare = tmp + "/bare.git";
  ASSERT_TRUE(fs::MakeDirs(bare));
  run(bare, {"init", "--quiet", "--bare"});

  struct Case {
    std::string folder, want;
  } cases[] = {
      {empty, "this repository has no commits yet, so there is nothing to start from"},
      {bare, "this folder is a bare git repository, which has no files to work on; allow a checkout of it instead"},
      {repo + "/.git", "this folder is inside a repository's git folder; allow the repository's own folder instead"},
      {repo + "/.git/refs",
       "this folder is inside a repository's git folder; allow the repository's own folder instead"},
      {repo + "/fresh", "this folder is not in the repository's last commit"},
      {tmp + "/gone", "the folder is not there any more: stat " + tmp + "/gone: no such file or directory"},
  };
  int64_t thread = 1;
  for (auto& c : cases) {
    auto ws = Prepare(bg, home, c.folder, thread++);
    ASSERT_FALSE(ws) << c.folder;
    EXPECT_EQ(ws.error().Text(), c.want);
    // These refusals must come before anything is made for the thread. The counter has already
    // moved on, hence the minus one: the bare case runs as thread 2, the counter is then 3, and
    // "worktrees/2" is checked.
    if (base::StartsWith(c.want, "this folder is a bare") || base::StartsWith(c.want, "this folder is inside")) {
      EXPECT_FALSE(fs::Exists(home + "/worktrees/" + std::to_string(thread - 1)));
    }
  }
}

TEST_F(WorkspaceTest, FolderOutsideGitIsWorkedInDirectlyAndLeftAlone) {
  std::string plain = tmp + "/plain";
  write(plain + "/notes.txt", "mine\n");
  // Set after the file is created, since adding an entry would move the folder's time to now. An
  // old time makes a later change by Save or Touch visible.
  age(plain, 48h);
  auto before = mtime(plain);

  auto ws = Prepare(bg, home, plain, 3);
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ(ws->Dir, plain);
  EXPECT_EQ(ws->Notice, "This folder is not a git repository, so the work happens in it directly.");
  EXPECT_EQ(ws->Branch, "");
  EXPECT_EQ(ws->root, "");

  // The comparison at the end needs this write to leave the folder's own time alone, which holds
  // when an existing file is rewritten in place. A new file name here would change the time.
  write(plain + "/notes.txt", "changed\n");
  auto diff = ws->Save(bg, "Ovrin task 1: x");
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_EQ(diff->Diff, "");
  EXPECT_FALSE(fs::Exists(plain + "/.git"));
  ws->Touch();
  EXPECT_EQ(mtime(plain), before);
}

TEST_F(WorkspaceTest, ScratchFolderPerThread) {
  // An empty folder name asks for a scratch folder, which has no repository behind it, so Save
  // succeeds with an empty diff.
  auto ws = Prepare(bg, home, "", 12);
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ(ws->Dir, home + "/scratch/12");
  EXPECT_TRUE(fs::IsDir(ws->Dir));
  struct stat st {};
  ASSERT_EQ(::stat(ws->Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto diff = ws->Save(bg, "m");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->Diff, "");

  ASSERT_TRUE(fs::RemoveAll(home + "/scratch"));
  // A plain file in the way makes creating "scratch/13" fail for every user, root included, which
  // removing permissions would not.
  write(home + "/scratch", "a file where the folder should be");
  EXPECT_FALSE(Prepare(bg, home, "", 13));
}

TEST_F(WorkspaceTest, LaterTaskOfTheThreadReusesTheWorktreeAndReportsOnlyItsOwnChanges) {
  std::string repo = tmp + "/repo";
  makeRepo(repo, {{"README", "x\n"}});

  auto first = Prepare(bg, home, repo, 5);
  ASSERT_TRUE(first) << first.error().Text();
  write(first->Dir + "/one.txt", "first task\n");
  auto d1 = first->Save(bg, "Ovrin task 1: one");
  ASSERT_TRUE(d1) << d1.error().Text();
  EXPECT_THAT(d1->Diff, HasSubstr("+++ b/one.txt"));

  // The second workspace takes its base after the first task's commit. That is why one.txt is
  // present in the folder but absent from the second diff.
  auto second = Prepare(bg, home, repo, 5);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->root, first->root);
  EXPECT_EQ(second->Branch, first->Branch);
  EXPECT_EQ(second->Notice, "");
  EXPECT_EQ(read(second->Dir + "/one.txt"), "first task\n");
  // The agent commits something itself and leaves more uncommitted.
  write(second->Dir + "/two.txt", "agent's own commit\n");
  // Moves the branch past the base without Save. The diff must therefore run from the base to the
  // new commit, because comparing with HEAD alone would lose two.txt.
  commitAll(second->root, "agent");
  write(second->Dir + "/three.txt", "left over\n");
  auto d2 = second->Save(bg, "Ovrin task 2: two");
  ASSERT_TRUE(d2) << d2.error().Text();
  EXPECT_THAT(d2->Diff, HasSubstr("+++ b/two.txt"));
  EXPECT_THAT(d2->Diff, HasSubstr("+++ b/three.txt"));
  EXPECT_THAT(d2->Diff, Not(HasSubstr("one.txt")));
  EXPECT_EQ(run(repo, {"log", "--format=%s", "ovrin/task-5"}), "Ovrin task 2: two\nagent\nOvrin task 1: one\nfirst");

  // A worktree cleaned away comes back on the thread's branch.
  ASSERT_TRUE(fs::RemoveAll(first->root));
  auto third = Prepare(bg, home, repo, 5);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(read(third->Dir + "/three.txt"), "left over\n");
  // The base is the tip of the thread's branch and not of main, so the earlier tasks' commits are
  // kept and not reported again.
  EXPECT_EQ(third->base, run(repo, {"rev-parse", "ovrin/task-5"}));
}

TEST_F(WorkspaceTest, ThreadsPrepareAndSaveInOneRepositoryAtOnce) {
  std::string repo = tmp + "/repo";
  makeRepo(repo, {{"README", "x\n"}});
  constexpr int kThreads = 4;
  std::vector<std::string> diffs(kThreads), errors(kThreads);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the results
    // below are read only after every task has finished.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while tasks run. Each task
      // writes only its own slot in diffs and errors, so those need no lock.
      tasks.emplace_back([&, i] {
        // Threads 100 to 103 have separate worktrees but share the repository's branches and
        // worktree records, which is where they could collide.
        auto ws = Prepare(bg, home, repo, 100 + i);
        if (!ws) return void(errors[i] = ws.error().Text());
        (void)fs::WriteFile(ws->Dir + "/t" + std::to_string(i), "task\n", 0644);
        auto d = ws->Save(bg, "Ovrin task: " + std::to_string(i));
        if (!d) return void(errors[i] = d.error().Text());
        diffs[i] = d->Diff;
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_THAT(diffs[i], HasSubstr("+++ b/t" + std::to_string(i) + "\n")) << i;
  }
}

TEST_F(WorkspaceTest, ThreadWorktreeIsNotUsedForAnotherRepository) {
  std::string a = tmp + "/a", b = tmp + "/b";
  makeRepo(a, {{"a.txt", "a\n"}});
  makeRepo(b, {{"b.txt", "b\n"}});
  // Claims "worktrees/8" for the first repository. The folder name holds only the thread number,
  // so the second call finds it there and has to notice whose it is.
  ASSERT_TRUE(Prepare(bg, home, a, 8));
  auto other = Prepare(bg, home, b, 8);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "this thread's worktree belongs to another repository");
}

TEST_F(WorkspaceTest, ConfigurationHomeInsideARepositoryIsNotTakenForAWorktree) {
  // Some users keep their configuration folder in git; a folder of the thread
  // under it must not be mistaken for the thread's worktree.
  makeRepo(home, {{"dotfile", "x\n"}});
  // git searches upwards for a repository, so a command run in this empty folder would answer for
  // the one in home. Finding some repository there is not enough to accept the folder.
  ASSERT_TRUE(fs::MakeDirs(home + "/worktrees/4"));
  std::string repo = tmp + "/repo";
  makeRepo(repo, {{"README", "x\n"}});
  auto ws = Prepare(bg, home, repo, 4);
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ(read(ws->Dir + "/README"), "x\n");
  EXPECT_EQ(run(ws->root, {"rev-parse", "--abbrev-ref", "HEAD"}), "ovrin/task-4");
}

// ---- saving

TEST_F(WorkspaceTest, SaveCommitsWithTheRightIdentityAndNothingForNoChange) {
  struct Case {
    std::string globalConfig, wantAuthor;
  } cases[] = {
      {"[user]\n\tname = Ada User\n\temail = ada@example.com\n", "Ada User <ada@example.com>"},
      {"", "Ovrin Runner <runner@ovrin.invalid>"},
  };
  int64_t thread = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.wantAuthor);
    // Replaces the global configuration before the repository is used. The fixture clears the
    // identity variables, so with the empty text git has no name to use and the runner's own
    // identity must appear.
    write(gitconfig, c.globalConfig);
    std::string repo = tmp + "/repo" + std::to_string(thread);
    makeRepo(repo, {{"README", "x\n"}});
    auto ws = Prepare(bg, home, repo, thread++);
    ASSERT_TRUE(ws) << ws.error().Text();

    auto none = ws->Save(bg, "Ovrin task 1: nothing");
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_EQ(none->Diff, "");
    // Saving without changes must not add an empty commit, so HEAD stays at the base.
    EXPECT_EQ(run(ws->root, {"rev-parse", "HEAD"}), ws->base);

    write(ws->Dir + "/README", "y\n");
    auto diff = ws->Save(bg, "Ovrin task 2: change");
    ASSERT_TRUE(diff) << diff.error().Text();
    EXPECT_THAT(diff->Diff, HasSubstr("-x\n+y"));
    EXPECT_EQ(run(ws->root, {"log", "-1", "--format=%an <%ae>|%s"}), c.wantAuthor + "|Ovrin task 2: change");
  }
}

TEST_F(WorkspaceTest, SaveRunsNoHookAndNeverSigns) {
  std::string repo = tmp + "/repo";
  makeRepo(repo, {{"README", "x\n"}});
  std::string marker = tmp + "/hook-ran";
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "reference-transaction"}) {
    // The hooks go into git's default folder and into the one that core.hooksPath names below, so
    // turning off only one of the two would be noticed. Each hook leaves a trace in the marker and
    // also fails.
    for (const char* dir : {"/.git/hooks/", "/hooks/"}) {
      std::string p = repo + dir + hook;
      write(p, "#!/bin/sh\necho " + std::string(hook) + " >> " + marker + "\nexit 1\n");
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
  }
  run(repo, {"config", "core.hooksPath", repo + "/hooks"});
  // Set only after makeRepo has committed, because its commit does not turn signing off. With
  // /bin/false as the signing program, an attempt to sign makes the commit fail.
  run(repo, {"config", "commit.gpgsign", "true"});
  run(repo, {"config", "gpg.program", "/bin/false"});
  run(repo, {"config", "user.signingkey", "0000000000000000"});

  auto ws = Prepare(bg, home, repo, 2);
  ASSERT_TRUE(ws) << ws.error().Text();
  write(ws->Dir + "/new.txt", "hi\n");
  auto diff = ws->Save(bg, "Ovrin task 3: hooks");
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_THAT(diff->Diff, HasSubstr("+hi"));
  EXPECT_FALSE(fs::Exists(marker)) << read(marker);
  // For %G? git prints N when a commit has no signature.
  EXPECT_EQ(run(ws->root, {"log", "-1", "--format=%G?"}), "N");
}

TEST_F(WorkspaceTest, SaveKeepsTheDiffBounded) {
  std::string repo = tmp + "/repo";
  makeRepo(repo, {{"README", "x\n"}});
  auto ws = Prepare(bg, home, repo, 6);
  ASSERT_TRUE(ws) << ws.error().Text();
  std::string line(99, 'a');
  std::string big;
  for (int i = 0; i < 20000; ++i) big += line + "\n";  // 2 MB of added lines
  write(ws->Dir + "/big.txt", big);
  auto diff = ws->Save(bg, "Ovrin task 4: big");
  ASSERT_TRUE(diff) << diff.error().Text();
  // Each line is 100 bytes with its newline, so the file has 2,000,000 bytes and its diff is
  // larger still. An exact match with kMaxDiff shows that the limit was reached and cuts at that
  // size.
  EXPECT_EQ(diff->Diff.size(), kMaxDiff);
  EXPECT_TRUE(diff->Diff.starts_with("diff --git a/big.txt b/big.txt\n"));
  // The "[cut]" marker counts towards the limit, so the clipped text never exceeds 500000 bytes.
  std::string clipped = base::Clip(diff->Diff, 500000);
  EXPECT_TRUE(clipped.ends_with("\n[cut]"));
  EXPECT_LE(clipped.size(), 500000u);
  // The commit itself is whole.
  EXPECT_EQ(run(ws->root, {"show", "HEAD:big.txt"}).size() + 1, big.size());
}

// ---- new projects

TEST_F(WorkspaceTest, NewProjectIsMadeMarkedAndReusedOnlyByItsThread) {
  // The fixture points HOME at the test's own "home" folder, which keeps new projects out of the
  // real one.
  auto folders = NewFolders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(*folders, tmp + "/home/Ovrin");

  auto ws = PrepareNew(bg, *folders, "My App!", "https://ovrin.app", 9);
  ASSERT_TRUE(ws) << ws.error().Text();
  std::string dir = *folders + "/my-app-9";
  EXPECT_EQ(ws->Dir, dir);
  EXPECT_EQ(ws->root, dir);
  EXPECT_TRUE(ws->New);
  EXPECT_EQ(ws->Branch, "main");
  EXPECT_EQ(ws->Notice, "");
  EXPECT_EQ(ws->base, run(dir, {"rev-parse", "HEAD"}));
  // The mark joins server and thread as "server#thread" in the repository's local configuration.
  // It is what lets a later call recognise its own project, since the folder name does not contain
  // the server.
  EXPECT_EQ(run(dir, {"config", "--local", "ovrin.thread"}), "https://ovrin.app#9");
  EXPECT_EQ(run(dir, {"log", "--format=%an <%ae>|%s"}), "Ovrin Runner <runner@ovrin.invalid>|Start");
  // The first commit has no files. It is there to give the first task a base to compare with.
  EXPECT_EQ(run(dir, {"ls-tree", "HEAD"}), "");
  for (const auto& p : {*folders, dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
  }

  // The same thread on the same server continues there.
  write(dir + "/index.html", "<p>hi</p>\n");
  auto again = PrepareNew(bg, *folders, "My App!", "https://ovrin.app", 9);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Notice,
            "The folder had changes that were not committed. They are committed together with this task's.");
  auto diff = again->Save(bg, "Ovrin task 5: page");
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_THAT(diff->Diff, HasSubstr("+<p>hi</p>"));

  // Anything else with that name is never taken over.
  std::string foreign = *folders + "/my-app-10";
  // Uses the exact name that thread 10 would get for "My App!", the slug "my-app" followed by
  // "-10".
  write(foreign + "/keep.txt", "someone's\n");
  struct Case {
    std::string server;
    int64_t thread;
    std::string name;
  } cases[] = {
      {"https://other.example", 9, "my-app-9"},  // another server's mark
      {"https://ovrin.app", 10, "my-app-10"},    // no mark at all
  };
  for (auto& c : cases) {
    auto refused = PrepareNew(bg, *folders, "My App!", c.server, c.thread);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Text(), "a folder named " + c.name + " is already there and belongs to something else");
  }
  // A refusal must leave the folder as it was, with its file unchanged and no repository started
  // in it.
  EXPECT_EQ(read(foreign + "/keep.txt"), "someone's\n");
  EXPECT_FALSE(fs::Exists(foreign + "/.git"));
}

TEST_F(WorkspaceTest, NewProjectHalfMadeIsRemoved) {
  std::string folders = tmp + "/home/Ovrin";
  // git stops with an error when it cannot parse its global configuration, so making the project
  // fails partway.
  write(gitconfig, "this is not a configuration file\n");
  auto ws = PrepareNew(bg, folders, "x", "https://ovrin.app", 1);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().Text().starts_with("git: ")) << ws.error().Text();
  EXPECT_TRUE(fs::IsDir(folders));
  // A leftover folder without a mark would count as someone else's and block the next try under
  // the same name. The parent folder may stay, as it belongs to no single project.
  EXPECT_FALSE(fs::Exists(folders + "/x-1"));
}

// Each run of other characters becomes one dash, so in "Café Crème 2" the "é" and the space after
// it give a single dash. Lowercasing comes before that test: the Kelvin sign U+212A turns into "k"
// and U+0130 into "i". The limit is 40 characters: 39 letters and a dash fill it, then the
// trailing dash is dropped and 39 remain.
TEST(Slug, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My App!", "my-app"},
      {"!!! ???", "project"},
      {"", "project"},
      {"  Hello,   World  ", "hello-world"},
      {"Café Crème 2", "caf-cr-me-2"},
      {"\u212Aelvin \u0130zmir", "kelvin-izmir"},
      {std::string(39, 'a') + "-b", std::string(39, 'a')},  // cut at 40, then the dash goes
      {std::string(45, 'x'), std::string(40, 'x')},
      {"--" + std::string(40, 'y') + "z", std::string(40, 'y')},  // leading dashes are never written
  };
  for (auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
}

// ---- cleaning and marking used

TEST_F(WorkspaceTest, CleanRemovesOnlyOldAndCleanWork) {
  std::string repo = tmp + "/repo";
  makeRepo(repo, {{"README", "x\n"}});
  auto clean = Prepare(bg, home, repo, 1);
  auto dirty = Prepare(bg, home, repo, 2);
  auto touched = Prepare(bg, home, repo, 3);
  ASSERT_TRUE(clean && dirty && touched);
  write(dirty->Dir + "/wip.txt", "not committed\n");
  auto oldScratch = Prepare(bg, home, "", 4);
  auto newScratch = Prepare(bg, home, "", 5);
  ASSERT_TRUE(oldScratch && newScratch);
  write(oldScratch->Dir + "/sub/file", "x");

  auto kept = Prepare(bg, home, repo, 6);
  ASSERT_TRUE(kept);
  // A folder under "worktrees" that no repository knows (its repository was
  // cloned afresh, or it was moved aside).
  std::string lost = home + "/worktrees/9.lost-1";
  // A worktree's .git is a file that points into its repository. This one points to a folder that
  // does not exist, so git cannot tell whether the work in it is committed.
  write(lost + "/.git", "gitdir: " + tmp + "/gone/.git/worktrees/9\n");
  write(lost + "/file", "x\n");

  // Ageing comes after all the writes, because creating wip.txt or "sub" sets the folder's time to
  // now. 15 days is just past the 14 day limit used below.
  for (auto* ws : {&*clean, &*dirty, &*touched, &*oldScratch, &*kept}) age(ws->Dir, 15 * 24h);
  age(lost, 15 * 24h);
  age(newScratch->Dir, 24h);
  // Must follow the ageing, as it brings the old time back to the present and so saves the
  // worktree.
  touched->Touch();

  // The last argument lists roots to keep whatever their age. Without it the worktree of thread 6,
  // which is old and has no changes, would be removed like that of thread 1.
  Clean(bg, home, std::chrono::hours(14 * 24), {kept->root});
  EXPECT_FALSE(fs::Exists(clean->root));
  EXPECT_FALSE(fs::Exists(lost));
  EXPECT_TRUE(fs::IsDir(kept->root));
  EXPECT_TRUE(fs::Exists(dirty->Dir + "/wip.txt"));
  EXPECT_TRUE(fs::IsDir(touched->root));
  EXPECT_FALSE(fs::Exists(oldScratch->Dir));
  EXPECT_TRUE(fs::IsDir(newScratch->Dir));
  // Asks the repository and not the disk, since deleting only the folder would leave its record
  // behind. The newline in the checks makes the whole path match, so "worktrees/1" could not match
  // "worktrees/10".
  std::string list = run(repo, {"worktree", "list", "--porcelain"});
  EXPECT_THAT(list, Not(HasSubstr(clean->root + "\n")));
  EXPECT_THAT(list, HasSubstr(dirty->root + "\n"));
  // The branch outlives its worktree.
  EXPECT_EQ(run(repo, {"branch", "--list", "ovrin/task-1"}), "  ovrin/task-1");

  // Nothing to clean: no error, nothing made.
  std::string empty = tmp + "/empty-home";
  Clean(bg, empty, std::chrono::hours(1));
  EXPECT_FALSE(fs::Exists(empty));
}

// ---- the thread lock

TEST_F(WorkspaceTest, ThreadLockFailsAtOnceWhileHeld) {
  auto release = LockThread(home, 42);
  ASSERT_TRUE(release) << release.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((home + "/threads/42.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home + "/threads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto started = std::chrono::steady_clock::now();
  // This attempt comes from the same process, so the lock must conflict even there. flock does so
  // for separately opened files, while fcntl record locks would let it through.
  auto second = LockThread(home, 42);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "a task of this thread is still going");
  // A short limit shows that the call fails at once and does not wait for the holder.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  auto other = LockThread(home, 43);
  ASSERT_TRUE(other);

  (*release)();
  // Releasing must make the same number available again within this process.
  auto third = LockThread(home, 42);
  ASSERT_TRUE(third) << third.error().Text();
  (*third)();
  (*other)();
}

// ---- GitHub repository of a folder

TEST_F(WorkspaceTest, GitHubRepoOfTheOriginRemote) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"git@github.com:acme/widgets.git", "acme/widgets"},
      {"https://github.com/acme/widgets", "acme/widgets"},
      {"https://gitlab.com/acme/widgets.git", ""},
      {"", ""},  // no origin
  };
  int i = 0;
  for (auto& c : cases) {
    std::string repo = tmp + "/r" + std::to_string(i++);
    makeRepo(repo, {});
    // The empty case adds no remote at all, so it covers a repository without an origin.
    if (!c.remote.empty()) run(repo, {"remote", "add", "origin", c.remote});
    EXPECT_EQ(GitHubRepo(bg, repo), c.want) << c.remote;
  }
  // A missing folder gives the same empty answer as a repository hosted elsewhere, so callers
  // cannot tell the two apart.
  EXPECT_EQ(GitHubRepo(bg, tmp + "/missing"), "");
}

}  // namespace
}  // namespace ovrin::workspace
