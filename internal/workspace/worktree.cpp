// The thread's worktree: reuse, repair, removal of a half-made one, making it,
// its submodules, and stale locks.
#include "internal/workspace/worktree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/workspace/git_run.h"

namespace ovrin::workspace {

namespace fs = base::fs;

namespace {

bool samePath(const std::string& a, const std::string& b) {
  auto ra = fs::RealPath(a), rb = fs::RealPath(b);
  return ra && rb && *ra == *rb;
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What is at the thread's worktree place.
enum class found {
  missing,     // nothing
  complete,    // a finished worktree of the repository
  unfinished,  // a worktree of the repository whose making was cut short
  lost,        // a folder no repository knows as this worktree (its repository moved or was cloned afresh)
  foreign,     // a worktree of another repository
};

base::Result<found> look(const base::Context& ctx, const std::string& root, const GitFolder& repo, const Timings& t,
                         GitFolder* tree) {
  if (!present(root)) return found::missing;
  auto at = InGit(ctx, root, t.look);
  if (!at) {
    // git did not answer in time: say so rather than guess.
    if (ctx.IsDone() || base::Is(at.error(), base::DeadlineExceeded())) return base::Fail(at.error());
    return found::lost;
  }
  if (!at->Git || !samePath(at->Top, root)) return found::lost;
  if (!samePath(at->CommonDir, repo.CommonDir)) return found::foreign;
  *tree = *at;
  // git marks a worktree "initializing" while it makes it and takes the mark
  // away at the end; a git that was killed leaves it.
  auto locked = fs::ReadFile(fs::Join(at->GitDir, "locked"), 4096);
  if (locked && base::StartsWith(base::TrimSpace(*locked), "initializing")) return found::unfinished;
  if (!git(ctx, root, {"rev-parse", "--verify", "--quiet", "HEAD"}, t.grace)) return found::lost;
  return found::complete;
}

// A context for clearing up after a failure: it must run even when the
// task's context ended (a stop is what cut the making short).
std::pair<base::Context, base::CancelFunc> clearing(const base::Context& ctx, const Timings& t) {
  return base::WithTimeout(base::WithoutCancel(ctx), t.cleanup);
}

// Takes a worktree of the repository that was not finished off the disk and
// out of the repository's list.
void removeUnfinished(const base::Context& ctx, const std::string& folder, const std::string& root, const Timings& t) {
  auto [c, done] = clearing(ctx, t);
  // Twice --force: git's own mark of an unfinished worktree is a lock.
  (void)git(c, folder, {"worktree", "remove", "--force", "--force", root}, t.grace);
  (void)fs::RemoveAll(root);
  (void)git(c, folder, {"worktree", "prune"}, t.grace);
  done();
}

// Moves a folder that is no worktree any more out of the way, keeping what
// is in it until Clean finds it old. Its link to a git folder goes: the
// repository may hand that git folder to the thread's next worktree, and
// git run in the old folder would then work on the new one's index.
base::Result<void> moveAside(const std::string& root) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string aside = fmt::format("{}.lost-{}", root, now.count());
  if (::rename(root.c_str(), aside.c_str()) != 0) return base::Fail(fs::PathError("rename", root, errno));
  struct stat st {};
  std::string link = fs::Join(aside, ".git");
  if (::lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(link.c_str());
  return base::Ok();
}

// The submodules of a new worktree, each from the user's checkout when it
// holds that submodule (no network), else from its own address. A notice
// names those that could not be set up.
std::string initSubmodules(const base::Context& ctx, const std::string& top, const std::string& root,
                           const Timings& t) {
  if (!present(fs::Join(root, ".gitmodules"))) return "";
  auto listed = git(ctx, root, {"config", "--file", ".gitmodules", "--get-regexp", "^submodule\\..*\\.path$"}, t.grace);
  if (!listed) return "";
  std::vector<std::string> failed;
  for (auto& line : base::Split(*listed, '\n')) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space), path = line.substr(space + 1);
    constexpr std::string_view kHead = "submodule.", kTail = ".path";
    if (key.size() <= kHead.size() + kTail.size() || path.empty()) continue;
    std::string name = key.substr(kHead.size(), key.size() - kHead.size() - kTail.size());
    std::string local = fs::Join(top, path);
    bool fromCheckout = present(fs::Join(local, ".git"));
    std::vector<std::string> args;
    if (fromCheckout) {
      // The checkout's submodule is a repository on this disk: clone from it.
      args = {"-c", "protocol.file.allow=always", "-c", "submodule." + name + ".url=" + local};
    }
    args.insert(args.end(), {"submodule", "update", "--init", "--", path});
    auto r = git(ctx, root, args, t.grace);
    if (!r) {
      failed.push_back(path);
      continue;
    }
    if (fromCheckout) {
      // Point the clone at the submodule's own address again, as the
      // checkout's is.
      if (auto url = git(ctx, root, {"config", "submodule." + name + ".url"}, t.grace); url && !url->empty()) {
        (void)git(ctx, fs::Join(root, path), {"remote", "set-url", "origin", *url}, t.grace);
      }
    }
  }
  if (failed.empty()) return "";
  return "The submodules " + base::Join(failed, ", ") +
         " could not be set up in this task's worktree, so they are empty there.";
}

void addNotice(Workspace& ws, const std::string& notice) {
  if (notice.empty()) return;
  if (!ws.Notice.empty()) ws.Notice += "\n";
  ws.Notice += notice;
}

}  // namespace

std::optional<bool> worktreeTop(const base::Context& ctx, const std::string& dir, const Timings& t) {
  auto at = InGit(ctx, dir, t.look);
  if (!at) return std::nullopt;
  return at->Git && samePath(at->Top, dir);
}

namespace {

// Removes a lock file that no git takes away within lockWait (or before ctx
// ends, which ends the wait early).
void clearLock(const base::Context& ctx, const std::string& lock, base::Duration lockWait) {
  if (!present(lock)) return;
  // A git that is just finishing takes its lock away by itself.
  auto until = base::Clock::now() + lockWait;
  while (present(lock) && base::Clock::now() < until && ctx.Sleep(std::chrono::milliseconds(10))) {
  }
  ::unlink(lock.c_str());
}

}  // namespace

void clearLocks(const base::Context& ctx, const std::string& gitDir, base::Duration lockWait) {
  if (gitDir.empty()) return;
  for (const char* name : {"index.lock", "HEAD.lock"}) clearLock(ctx, fs::Join(gitDir, name), lockWait);
}

base::Result<void> threadWorktree(const base::Context& ctx, const std::string& home, const GitFolder& at,
                                  const std::string& folder, Workspace& ws) {
  const Timings& t = ws.timings;
  GitFolder tree;
  auto state = look(ctx, ws.root, at, t, &tree);
  if (!state) return base::Fail(state.error());
  if (*state == found::lost) {
    // A repository that was moved still knows its worktrees; git can mend
    // the link. A fresh clone does not: start again beside what is there.
    (void)git(ctx, folder, {"worktree", "repair", ws.root}, t.grace);
    state = look(ctx, ws.root, at, t, &tree);
    if (!state) return base::Fail(state.error());
    if (*state == found::lost) {
      if (auto moved = moveAside(ws.root); !moved) return base::Fail(moved.error());
      state = found::missing;
    }
  }
  switch (*state) {
    case found::complete:
      ws.gitDir = tree.GitDir;
      clearLocks(ctx, ws.gitDir, t.lockWait);
      return base::Ok();
    case found::foreign:
      // The thread worked in another repository before: its worktree is not a
      // place for this folder's work.
      return base::Fail("this thread's worktree belongs to another repository");
    case found::unfinished: removeUnfinished(ctx, folder, ws.root, t); break;
    case found::missing:
    case found::lost: break;
  }

  if (auto made = fs::MakeDirs(fs::Join(home, "worktrees"), 0700); !made) return base::Fail(made.error());
  (void)git(ctx, folder, {"worktree", "prune"}, t.grace);
  // A git killed while it made the thread's branch left the branch's lock
  // in the repository; only this thread's work takes that branch.
  clearLock(ctx, fs::Join(at.CommonDir, "refs/heads/" + ws.Branch + ".lock"), t.lockWait);
  base::Result<std::string> added;
  if (git(ctx, folder, {"rev-parse", "--verify", "--quiet", "refs/heads/" + ws.Branch}, t.grace)) {
    added = git(ctx, folder, {"worktree", "add", ws.root, ws.Branch}, t.grace);
  } else {
    // The status of the user's checkout is read while the worktree is
    // checked out: the two touch different files, and in a large
    // repository each takes a while.
    bool dirty = false;
    {
      std::jthread status([&] { dirty = printsAnything(ctx, folder, {"status", "--porcelain"}); });
      added = git(ctx, folder, {"worktree", "add", "-b", ws.Branch, ws.root, "HEAD"}, t.grace);
    }
    if (added && dirty) {
      addNotice(ws,
                "Your checkout has uncommitted changes. This task starts from the last commit and does not see them.");
    }
  }
  if (!added) {
    // Nothing half made stays for the next task to trip over.
    removeUnfinished(ctx, folder, ws.root, t);
    return base::Fail(added.error());
  }
  addNotice(ws, initSubmodules(ctx, at.Top, ws.root, t));
  auto made = InGit(ctx, ws.root, t.look);
  if (!made) return base::Fail(made.error());
  ws.gitDir = made->GitDir;
  return base::Ok();
}

}  // namespace ovrin::workspace
