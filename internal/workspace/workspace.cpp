// Preparing workspaces: the thread's worktree, a folder outside git, a scratch
// folder, a new project; and the slug of a project name.
#include "internal/workspace/workspace.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/workspace/git_run.h"
#include "internal/workspace/worktree.h"

namespace ovrin::workspace {

namespace fs = base::fs;

namespace {

// The path depends on the thread number alone, so each later task of a thread comes back to the
// same place. Clean walks the same two kinds, "worktrees" and "scratch".
std::string threadPlace(const std::string& home, const char* kind, int64_t thread) {
  return fs::Join(fs::Join(home, kind), std::to_string(thread));
}

}  // namespace

base::Result<Workspace> Prepare(const base::Context& ctx, const std::string& home, const std::string& folder,
                                int64_t thread, const Timings& timings) {
  Workspace ws;
  ws.timings = timings;
  // Branch and root stay empty for a scratch folder: Save then returns without committing, and
  // Touch falls back to Dir.
  if (folder.empty()) {
    ws.Dir = threadPlace(home, "scratch", thread);
    if (auto made = fs::MakeDirs(ws.Dir, 0700); !made) return base::Fail(made.error());
    return ws;
  }

  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return base::Fail(base::Wrap(fs::PathError("stat", folder, errno), "the folder is not there any more: "));
  }
  auto at = InGit(ctx, folder, timings.look);
  if (!at) return base::Fail(at.error());
  if (!at->Git) {
    ws.Dir = folder;
    // Besides informing the user, a Notice without a root is what makes Touch leave this folder's
    // times alone.
    ws.Notice = "This folder is not a git repository, so the work happens in it directly.";
    return ws;
  }
  // HEAD names no commit in a freshly initialised repository, and a worktree needs one to start
  // from.
  if (!git(ctx, folder, {"rev-parse", "--verify", "HEAD"})) {
    return base::Fail("this repository has no commits yet, so there is nothing to start from");
  }

  ws.root = threadPlace(home, "worktrees", thread);
  ws.Branch = fmt::format("ovrin/task-{}", thread);
  // With the folder "src/app" of a repository and thread 7, Prefix is "src/app/" and Dir becomes
  // "<home>/worktrees/7/src/app".
  ws.Dir = fs::Join(ws.root, at->Prefix);

  auto made = threadWorktree(ctx, home, *at, folder, ws);
  if (!made) return base::Fail(made.error());

  // A folder that is untracked or ignored in the user's checkout passes the stat above but does
  // not exist in a tree checked out from a commit.
  if (!fs::IsDir(ws.Dir)) return base::Fail("this folder is not in the repository's last commit");
  // Read only once the worktree is ready: in a reused one this is where the thread's earlier work
  // ended, so the diff of Save covers this task alone.
  auto head = git(ctx, ws.root, {"rev-parse", "HEAD"});
  if (!head) return base::Fail(head.error());
  ws.base = *head;
  return ws;
}

base::Result<std::string> NewFolders() {
  auto home = fs::HomeDir();
  if (!home) return base::Fail("$HOME is not defined");
  return fs::Join(*home, "Ovrin");
}

base::Result<Workspace> PrepareNew(const base::Context& ctx, const std::string& newFolders, const std::string& name,
                                   const std::string& server, int64_t thread, const Timings& timings) {
  std::string folder = fs::Join(newFolders, fmt::format("{}-{}", slug(name), thread));
  std::string mark = fmt::format("{}#{}", server, thread);
  if (auto made = fs::MakeDirs(newFolders, 0755); !made) return base::Fail(made.error());

  Workspace ws;
  ws.timings = timings;
  ws.Dir = ws.root = folder;
  ws.gitDir = fs::Join(folder, ".git");
  ws.New = true;

  // mkdir both makes the folder and tells whether it was there, with no gap between a check and
  // the making. EEXIST leads to the reuse path, which must prove ownership first.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno != EEXIST) return base::Fail(fs::PathError("mkdir", folder, errno));
    auto owner = git(ctx, folder, {"config", "--local", "ovrin.thread"});
    // The mark must be this folder's own: a folder inside some other
    // repository would otherwise be judged by that repository's setting.
    if (!owner || base::TrimSpace(*owner) != mark || !isWorktreeTop(ctx, folder, ws.timings)) {
      return base::Fail(
          fmt::format("a folder named {} is already there and belongs to something else", fs::Base(folder)));
    }
    if (printsAnything(ctx, folder, {"status", "--porcelain"})) {
      ws.Notice = "The folder had changes that were not committed. They are committed together with this task's.";
    }
  } else {
    ::chmod(folder.c_str(), 0755);
    // The order matters: the setting and the commit need the repository. The empty commit gives
    // HEAD something to name, which the base below relies on, and its identity is passed along so
    // that it works without any git configuration.
    const std::vector<std::vector<std::string>> steps = {
        {"init", "--quiet", "--initial-branch=main"},
        {"config", "ovrin.thread", mark},
        {"-c", "commit.gpgsign=false", "-c", std::string("user.name=") + kCommitName, "-c",
         std::string("user.email=") + kCommitEmail, "commit", "--quiet", "--no-verify", "--allow-empty", "-m", "Start"},
    };
    for (const auto& args : steps) {
      // Removal is allowed here because this call made the folder. Left behind without its mark,
      // it would be refused as someone else's on the next try.
      if (auto r = git(ctx, folder, args); !r) {
        (void)fs::RemoveAll(folder);
        return base::Fail(r.error());
      }
    }
  }

  // This fails on a detached HEAD, which an earlier task may have left in a reused folder.
  auto branch = git(ctx, folder, {"symbolic-ref", "--short", "HEAD"});
  if (!branch) return base::Fail("the folder is not on a branch, so the work could not be committed");
  ws.Branch = std::string(base::TrimSpace(*branch));
  auto head = git(ctx, folder, {"rev-parse", "HEAD"});
  if (!head) return base::Fail(head.error());
  ws.base = *head;
  return ws;
}

// "Héllo, Wörld!" gives "h-llo-w-rld": the comma and the space share one "-", and the one from "!"
// is trimmed at the end.
std::string slug(const std::string& name) {
  constexpr size_t kMax = 40;
  std::string out;
  auto add = [&](char c) {
    if (c != '-' || (!out.empty() && out.back() != '-')) out += c;
  };
  // The cap counts output, not input, and applies before trimming, so a name cut right after a "-"
  // ends up with 39 characters.
  for (size_t i = 0; i < name.size() && out.size() < kMax;) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      add((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? char(c) : '-');
      ++i;
      continue;
    }
    // A character outside ASCII is one "-", except the two whose lower case
    // is an ASCII letter: KELVIN SIGN (k) and LATIN CAPITAL LETTER I WITH DOT
    // ABOVE (i).
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The length comes from the lead byte, so it is clamped for a character cut off at the end of
    // the name. A stray continuation byte counts as 1, which keeps the loop moving forward.
    std::string_view ch(name.data() + i, std::min(len, name.size() - i));
    if (ch == "\u212A") {
      add('k');
    } else if (ch == "\u0130") {
      add('i');
    } else {
      add('-');
    }
    i += ch.size();
  }
  std::string trimmed = base::TrimLeft(base::TrimRight(out, "-"), "-");
  return trimmed.empty() ? "project" : trimmed;
}

}  // namespace ovrin::workspace
