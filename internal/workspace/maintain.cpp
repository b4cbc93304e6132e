// Committing a workspace, marking it used, cleaning old ones away, the thread
// lock.
#include <algorithm>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/workspace/git_run.h"
#include "internal/workspace/workspace.h"
#include "internal/workspace/worktree.h"

namespace ovrin::workspace {

namespace fs = base::fs;

namespace {

// The branch that holds the work once it is committed. The agent may have
// left the thread's branch (checked out another, or detached HEAD): when
// its work is a step forward from the thread's branch, the branch is moved
// on to it and checked out again; otherwise the work keeps a branch of its
// own, which is the one reported.
base::Result<std::string> holdingBranch(const base::Context& ctx, const Workspace& ws) {
  const std::string ref = "refs/heads/" + ws.Branch;
  auto attached = git(ctx, ws.root, {"symbolic-ref", "--quiet", "HEAD"}, ws.timings.grace);
  if (attached && *attached == ref) return ws.Branch;
  auto head = git(ctx, ws.root, {"rev-parse", "HEAD"}, ws.timings.grace);
  if (!head) return base::Fail(head.error());
  auto tip = git(ctx, ws.root, {"rev-parse", "--verify", "--quiet", ref}, ws.timings.grace);
  bool forward = !tip || *tip == *head ||
                 git(ctx, ws.root, {"merge-base", "--is-ancestor", *tip, *head}, ws.timings.grace).has_value();
  // A branch checked out in another working tree (the user's own checkout)
  // is never moved under it.
  bool elsewhere = false;
  if (forward) {
    auto trees = git(ctx, ws.root, {"worktree", "list", "--porcelain"}, ws.timings.grace);
    if (!trees) return base::Fail(trees.error());
    std::string tree;
    for (auto& line : base::Split(*trees, '\n')) {
      if (base::StartsWith(line, "worktree ")) tree = line.substr(9);
      if (line == "branch " + ref && !fs::RealPath(tree).value_or(tree).empty() &&
          fs::RealPath(tree).value_or(tree) != fs::RealPath(ws.root).value_or(ws.root)) {
        elsewhere = true;
      }
    }
  }
  if (forward && !elsewhere) {
    std::vector<std::string> args = {"update-ref", "-m", "the task's work", ref, *head};
    if (tip) args.push_back(*tip);
    if (auto moved = git(ctx, ws.root, args, ws.timings.grace); !moved) return base::Fail(moved.error());
    if (auto back = git(ctx, ws.root, {"symbolic-ref", "HEAD", ref}, ws.timings.grace); !back) {
      return base::Fail(back.error());
    }
    return ws.Branch;
  }
  if (attached && base::StartsWith(*attached, "refs/heads/")) return attached->substr(11);
  std::string own = ws.Branch + "-" + head->substr(0, 12);
  if (!git(ctx, ws.root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + own}, ws.timings.grace)) {
    if (auto made = git(ctx, ws.root, {"branch", own, *head}, ws.timings.grace); !made) return base::Fail(made.error());
  }
  return own;
}

// A notice for each submodule whose own changes stayed out of the commit:
// they belong to the submodule's repository, which is not committed for the
// agent.
std::vector<std::string> submoduleNotices(const base::Context& ctx, const Workspace& ws) {
  std::vector<std::string> notices;
  if (!fs::Exists(fs::Join(ws.root, ".gitmodules"))) return notices;
  auto status = git(ctx, ws.root, {"status", "--porcelain=2", "--ignore-submodules=none"}, ws.timings.grace);
  if (!status) return notices;
  for (auto& line : base::Split(*status, '\n')) {
    // "1 XY S<c><m><u> ... path": m, tracked changes; u, untracked files.
    auto fields = base::Split(line, ' ');
    if (fields.size() < 9 || fields[0] != "1" || fields[2].size() != 4 || fields[2][0] != 'S') continue;
    if (fields[2][2] != 'M' && fields[2][3] != 'U') continue;
    size_t at = 0;
    for (int i = 0; i < 8 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + 1);
    notices.push_back("The changes inside the submodule " + path +
                      " were not committed, as they belong to its own repository; they are still in " +
                      fs::Join(ws.root, path) + ".");
  }
  return notices;
}

}  // namespace

base::Result<Saved> Workspace::Save(const base::Context& ctx, const std::string& message) const {
  auto result = [&]() -> base::Result<Saved> {
    Saved saved;
    if (Branch.empty()) return saved;
    const auto grace = timings.grace;
    // A git stopped in this tree before (the agent's, or a commit past its
    // time limit) may have left its lock; no git of ours works here now.
    clearLocks(ctx, gitDir, timings.lockWait);
    if (auto added = git(ctx, root, {"add", "--all"}, grace); !added) return base::Fail(added.error());
    if (!git(ctx, root, {"diff", "--cached", "--quiet"}, grace)) {
      std::vector<std::string> args = {"-c", "commit.gpgsign=false"};
      auto email = git(ctx, root, {"config", "user.email"}, grace);
      if (!email || base::TrimSpace(*email).empty()) {
        args.insert(args.end(),
                    {"-c", std::string("user.name=") + kCommitName, "-c", std::string("user.email=") + kCommitEmail});
      }
      args.insert(args.end(), {"commit", "--no-verify", "--quiet", "-m", message});
      if (auto committed = git(ctx, root, args, grace); !committed) return base::Fail(committed.error());
    }
    auto holding = holdingBranch(ctx, *this);
    if (!holding) return base::Fail(holding.error());
    saved.Branch = *holding;
    saved.Notices = submoduleNotices(ctx, *this);
    auto diff =
        gitCapped(ctx, root, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", base, "HEAD"}, kMaxDiff, grace);
    if (!diff) return base::Fail(diff.error());
    saved.Diff = std::move(*diff);
    if (saved.Diff.empty()) saved.Branch.clear();
    return saved;
  }();
  // A git of ours cut short has ended, but it may have been stopped before it
  // could take its lock away; nothing else works in this tree now.
  if (!result && ctx.IsDone()) clearLocks(ctx, gitDir, base::Duration::zero());
  return result;
}

void Workspace::Touch() const {
  if (!root.empty()) {
    (void)fs::TouchNow(root);
  } else if (Notice.empty() && !Dir.empty()) {
    (void)fs::TouchNow(Dir);
  }
}

void Clean(const base::Context& ctx, const std::string& home, std::chrono::seconds age,
           const std::vector<std::string>& keep) {
  namespace sfs = std::filesystem;
  auto now = std::chrono::system_clock::now();
  for (const char* kind : {"worktrees", "scratch"}) {
    std::string dir = fs::Join(home, kind);
    std::error_code ec;
    std::vector<std::string> old;
    for (sfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string entry = it->path().string();
      if (std::find(keep.begin(), keep.end(), entry) != keep.end()) continue;
      auto mtime = fs::ModTime(entry);
      if (mtime && now - *mtime >= age) old.push_back(entry);
    }
    for (const auto& entry : old) {
      if (ctx.IsDone()) return;
      if (std::string_view(kind) == "scratch") {
        (void)fs::RemoveAll(entry);
        continue;
      }
      auto top = worktreeTop(ctx, entry, {});
      if (!top) continue;  // git could not tell: keep it
      if (*top) {
        // git refuses a worktree with changes that are not committed; it stays.
        (void)git(ctx, entry, {"worktree", "remove", entry});
      } else {
        // No repository knows it (its repository moved or went, or it was
        // moved aside): nothing of git's refers to it any more.
        (void)fs::RemoveAll(entry);
      }
    }
  }
}

base::Result<std::function<void()>> LockThread(const std::string& home, int64_t thread) {
  std::string dir = fs::Join(home, "threads");
  if (auto made = fs::MakeDirs(dir, 0700); !made) return base::Fail(made.error());
  auto lock = fs::FileLock::Open(fs::Join(dir, fmt::format("{}.lock", thread)));
  if (!lock) return base::Fail(lock.error());
  auto taken = lock->TryLock();
  if (!taken) return base::Fail(taken.error());
  if (!*taken) return base::Fail("a task of this thread is still going");
  auto held = std::make_shared<fs::FileLock>(std::move(*lock));
  return std::function<void()>([held] { held->Close(); });
}

}  // namespace ovrin::workspace
