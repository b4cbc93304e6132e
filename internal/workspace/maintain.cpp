// Committing a workspace, marking it used, cleaning old ones away, the thread
// lock.
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/workspace/git_run.h"
#include "internal/workspace/workspace.h"

namespace ovrin::workspace {

namespace fs = base::fs;

base::Result<std::string> Workspace::Save(const base::Context& ctx, const std::string& message) const {
  if (Branch.empty()) return std::string();
  if (auto added = git(ctx, root, {"add", "--all"}); !added) return base::Fail(added.error());
  if (!git(ctx, root, {"diff", "--cached", "--quiet"})) {
    std::vector<std::string> args = {"-c", "commit.gpgsign=false"};
    auto email = git(ctx, root, {"config", "user.email"});
    if (!email || base::TrimSpace(*email).empty()) {
      args.insert(args.end(), {"-c", std::string("user.name=") + kCommitName, "-c",
                               std::string("user.email=") + kCommitEmail});
    }
    args.insert(args.end(), {"commit", "--no-verify", "--quiet", "-m", message});
    if (auto committed = git(ctx, root, args); !committed) return base::Fail(committed.error());
  }
  return gitCapped(ctx, root, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", base, "HEAD"}, kMaxDiff);
}

void Workspace::Touch() const {
  if (!root.empty()) {
    (void)fs::TouchNow(root);
  } else if (Notice.empty() && !Dir.empty()) {
    (void)fs::TouchNow(Dir);
  }
}

void Clean(const base::Context& ctx, const std::string& home, std::chrono::seconds age) {
  namespace sfs = std::filesystem;
  auto now = std::chrono::system_clock::now();
  for (const char* kind : {"worktrees", "scratch"}) {
    std::string dir = fs::Join(home, kind);
    std::error_code ec;
    std::vector<std::string> old;
    for (sfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string entry = it->path().string();
      auto mtime = fs::ModTime(entry);
      if (mtime && now - *mtime >= age) old.push_back(entry);
    }
    for (const auto& entry : old) {
      if (ctx.IsDone()) return;
      if (std::string_view(kind) == "worktrees") {
        // git refuses a worktree with changes that are not committed; it stays.
        (void)git(ctx, entry, {"worktree", "remove", entry});
      } else {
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
