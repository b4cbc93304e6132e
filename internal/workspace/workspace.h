// Workspaces: where a task's agent works and how its changes are committed.
// A task in an allowed folder inside a git repository gets a worktree of that
// repository on a branch of its own (one per conversation thread, kept under
// the configuration home); a folder outside git is worked in directly; a new
// project gets a fresh repository in the new-projects folder; anything else a
// scratch folder per thread. The module also holds the thread lock, the git
// runner every git call of the runner goes through, the clean-up of old
// worktrees and scratch folders, and the lookup of a folder's GitHub repository.
//
// Used by the task executor, the runner loop and the terminal relay:
//
//   auto release = workspace::LockThread(home, task.ThreadID);   // held for the task
//   auto ws = workspace::Prepare(ctx, home, folder, task.ThreadID);
//   if (!ws->Notice.empty()) report("notice", ws->Notice);
//   ... the agent works in ws->Dir ...
//   auto diff = ws->Save(commitCtx, "Ovrin task 7: fix the build");
//   ws->Touch();
//
// Every function may be called from several task threads at once: nothing here
// holds shared state; git serialises changes to one repository itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ovrin::workspace {

using namespace std::chrono_literals;

// The most bytes of diff that Save returns. A longer diff is returned cut at
// exactly this many bytes, which is more than the 500,000 the task outcome
// keeps, so clipping the result at 500,000 still sees that it is longer and
// marks it cut. Git is stopped once this much has been read, so a huge diff
// never sits in memory.
inline constexpr size_t kMaxDiff = 500000 + 4096;

// The e-mail address commits are made with when the repository and the user's
// configuration have no identity of their own. The .invalid domain never
// resolves, so it reaches nobody.
inline constexpr const char* kCommitEmail = "runner@ovrin.invalid";
// The name that goes with kCommitEmail.
inline constexpr const char* kCommitName = "Ovrin Runner";

// How long a git that was asked to end (SIGTERM) has before it is killed.
inline constexpr base::Duration kGitGrace = 5s;

// The workspaces' limits; the defaults are the product's values.
struct Timings {
  base::Duration grace = kGitGrace;  // from SIGTERM to SIGKILL for a git that is stopped
  base::Duration look = 10s;         // time limit of InGit
  base::Duration lockWait = 1s;      // how long a lock left in a worktree may still go away by itself
  base::Duration cleanup = 30s;      // time limit for removing a worktree that was not finished
};

// What Save did.
struct Saved {
  std::string Diff;                  // every change since the workspace was prepared (at most kMaxDiff bytes)
  std::string Branch;                // the branch that holds the work; empty when nothing is committed
  std::vector<std::string> Notices;  // messages for the user (changes left uncommitted in a submodule)
};

// The place a task works in. Plain value; copy it freely.
struct Workspace {
  std::string Dir;     // the folder the agent works in
  std::string Branch;  // the branch the work is committed on; empty: not committed
  std::string Notice;  // a message for the user about the workspace, or empty
  bool New = false;    // a new project folder
  std::string root;    // the top of the working tree Save commits in; empty outside git and for scratch
  std::string base;    // the commit the workspace started from
  std::string gitDir;  // the working tree's own git folder (where its index and lock live)
  Timings timings;

  // Stages and commits everything (never running hooks, never signing; as
  // "Ovrin Runner" when no identity is configured) on Branch, and returns the
  // diff from `base` to the new HEAD, including commits the agent made
  // itself. A lock a git left behind in the working tree is cleared first
  // when it does not go away by itself. When the agent left Branch, the
  // branch is moved on to its work when that is a step forward; otherwise
  // Saved.Branch names the branch that holds the work. At most kMaxDiff bytes
  // of diff (see there). Nothing committed and an empty diff when Branch is
  // empty or nothing changed. Errors: "git: ...".
  base::Result<Saved> Save(const base::Context& ctx, const std::string& message) const;

  // Marks the workspace as used so that Clean keeps it: sets the times of
  // root (or Dir without a root) to now. A folder outside git (the user's own)
  // is left untouched.
  void Touch() const;
};

// What git says of a folder.
struct GitFolder {
  bool Git = false;       // the folder is in a working tree of a repository
  std::string Top;        // the top of that working tree
  std::string Prefix;     // the folder's place below Top: empty, or ending in "/"
  std::string GitDir;     // the working tree's own git folder, absolute
  std::string CommonDir;  // the repository's git folder (shared by its worktrees), absolute
};

// Asks git, under ctx and for at most limit, whether folder is in a working
// tree. A folder in no repository gives Git false and no error. Errors: "this
// folder is a bare git repository, which has no files to work on; allow a
// checkout of it instead", "this folder is inside a repository's git folder;
// allow the repository's own folder instead", "git: context deadline
// exceeded" when git took too long, and git's own failures ("git: ...").
// Any thread.
base::Result<GitFolder> InGit(const base::Context& ctx, const std::string& folder, base::Duration limit = 10s);

// Takes the thread's lock, a file lock "<home>/threads/<thread>.lock" that
// also holds against other processes and against a terminal opened on the
// thread. Never waits: "a task of this thread is still going" while it is
// held. The returned function releases it (call it once).
base::Result<std::function<void()>> LockThread(const std::string& home, int64_t thread);

// Prepares the workspace of a task of the thread in folder (an allowed
// folder's path; empty for a scratch task):
// - empty folder: the thread's scratch folder "<home>/scratch/<thread>";
// - a folder outside git: the folder itself, with a Notice saying so;
// - a folder in a repository: the thread's worktree "<home>/worktrees/<thread>"
//   on branch "ovrin/task-<thread>", made from HEAD on first use and reused by
//   the thread's later tasks; Dir is the same subfolder of the worktree as the
//   folder is of its repository.
// Errors: "the folder is not there any more: ...", the refusals of InGit,
// "this repository has no commits yet, so there is nothing to start from", "this folder is not in the
// repository's last commit", "this thread's worktree belongs to another
// repository" (the thread worked in another repository before), "git: ..."
// and folder errors.
//
// A worktree that was not finished (its git was stopped or killed) is removed
// and made again; one that lost its repository (moved or cloned afresh) is
// repaired when the repository still knows it and otherwise moved aside, so
// the thread starts again from the repository's HEAD. A worktree that is
// made anew gets the repository's submodules, from the user's checkout when
// it has them.
base::Result<Workspace> Prepare(const base::Context& ctx, const std::string& home, const std::string& folder,
                                int64_t thread, const Timings& timings = {});

// The new-projects folder: "Ovrin" in the user's home folder. Error when the
// home folder cannot be determined.
base::Result<std::string> NewFolders();

// Prepares the thread's new project "<newFolders>/<slug(name)>-<thread>": made
// with an empty first commit "Start" and marked "<server>#<thread>" in its
// repository setting ovrin.thread; a folder with that mark is reused (with a
// Notice when it has uncommitted changes). Errors: "a folder named %s is
// already there and belongs to something else" for a folder with another mark
// or none (it is never touched), "the folder is not on a branch, so the work
// could not be committed", "git: ..."; a folder half made is removed again.
base::Result<Workspace> PrepareNew(const base::Context& ctx, const std::string& newFolders, const std::string& name,
                                   const std::string& server, int64_t thread, const Timings& timings = {});

// A folder name from a requested project name: lower-case letters and digits,
// runs of anything else as one "-", at most 40 characters, no "-" at the ends;
// "project" when nothing is left.
std::string slug(const std::string& name);

// Removes worktrees (only clean ones: git refuses the others), folders under
// "worktrees" that no repository knows as its worktree, and scratch folders of
// the configuration home that were last used at least age ago, except the
// paths in keep. Errors are ignored; nothing is returned.
void Clean(const base::Context& ctx, const std::string& home, std::chrono::seconds age,
           const std::vector<std::string>& keep = {});

// "owner/repo" of the folder's GitHub "origin" remote, or empty when there is
// none, it is not on GitHub or git did not answer within limit.
std::string GitHubRepo(const base::Context& ctx, const std::string& folder, base::Duration limit = 10s);

// Runs git in dir with args and returns its standard output without trailing
// line feeds. Every git call of the runner goes through here: no repository
// hook ever runs ("-c core.hooksPath=/dev/null" comes first), git never
// prompts (GIT_TERMINAL_PROMPT=0) and read-only commands take no optional
// locks (GIT_OPTIONAL_LOCKS=0). When ctx ends, git is asked to end (SIGTERM,
// so that it removes its locks) and killed only when it has not ended within
// grace. Errors: "git: " and what git's standard error says went wrong (its
// fatal line, without progress lines and hints), or "git: " and the run error
// when it printed nothing there.
base::Result<std::string> git(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                              base::Duration grace = kGitGrace);

}  // namespace ovrin::workspace
