// Preparing workspaces: the thread's worktree, a folder outside git, a scratch
// folder, a new project; and the slug of a project name.
#include "internal/workspace/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/text.h"

namespace ovrin::workspace {

namespace fs = base::fs;

namespace {

std::string threadPlace(const std::string& home, const char* kind, int64_t thread) {
  return fs::Join(fs::Join(home, kind), std::to_string(thread));
}

// The absolute form of a path git printed relative to dir.
std::string against(const std::string& dir, const std::string& p) {
  return p.starts_with("/") ? fs::Clean(p) : fs::Join(dir, p);
}

bool samePath(const std::string& a, const std::string& b) {
  auto ra = fs::RealPath(a), rb = fs::RealPath(b);
  return ra && rb && *ra == *rb;
}

// The shared git folder of the repository dir belongs to (the same for all of
// its worktrees), or empty.
std::string commonDir(const std::string& dir) {
  auto out = git(base::Context::Background(), dir, {"rev-parse", "--git-common-dir"});
  return out ? against(dir, *out) : "";
}

// Whether root is the top of a working tree (and not, say, a folder inside
// some other repository that happens to hold the configuration home).
bool isWorktreeTop(const std::string& root) {
  auto top = git(base::Context::Background(), root, {"rev-parse", "--show-toplevel"});
  return top && samePath(*top, root);
}

bool printsAnything(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  auto out = git(ctx, dir, args);
  return out && !base::TrimSpace(*out).empty();
}

}  // namespace

base::Result<Workspace> Prepare(const base::Context& ctx, const std::string& home, const std::string& folder,
                                int64_t thread) {
  Workspace ws;
  if (folder.empty()) {
    ws.Dir = threadPlace(home, "scratch", thread);
    if (auto made = fs::MakeDirs(ws.Dir, 0700); !made) return base::Fail(made.error());
    return ws;
  }

  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    return base::Fail(base::Wrap(fs::PathError("stat", folder, errno), "the folder is not there any more: "));
  }
  if (!git(base::Context::Background(), folder, {"rev-parse", "--show-toplevel"})) {
    ws.Dir = folder;
    ws.Notice = "This folder is not a git repository, so the work happens in it directly.";
    return ws;
  }
  auto prefix = git(ctx, folder, {"rev-parse", "--show-prefix"});
  if (!prefix) return base::Fail(prefix.error());
  if (!git(ctx, folder, {"rev-parse", "--verify", "HEAD"})) {
    return base::Fail("this repository has no commits yet, so there is nothing to start from");
  }

  ws.root = threadPlace(home, "worktrees", thread);
  ws.Branch = fmt::format("ovrin/task-{}", thread);
  ws.Dir = fs::Join(ws.root, *prefix);

  if (!isWorktreeTop(ws.root)) {
    if (auto made = fs::MakeDirs(fs::Join(home, "worktrees"), 0700); !made) return base::Fail(made.error());
    (void)git(ctx, folder, {"worktree", "prune"});
    base::Result<std::string> added;
    if (git(ctx, folder, {"rev-parse", "--verify", "refs/heads/" + ws.Branch})) {
      added = git(ctx, folder, {"worktree", "add", ws.root, ws.Branch});
    } else {
      // The status of the user's checkout is read while the worktree is
      // checked out: the two touch different files, and in a large
      // repository each takes a while.
      bool dirty = false;
      {
        std::jthread status([&] { dirty = printsAnything(ctx, folder, {"status", "--porcelain"}); });
        added = git(ctx, folder, {"worktree", "add", "-b", ws.Branch, ws.root, "HEAD"});
      }
      if (added && dirty) {
        ws.Notice = "Your checkout has uncommitted changes. This task starts from the last commit and does not see them.";
      }
    }
    if (!added) return base::Fail(added.error());
  } else if (!samePath(commonDir(ws.root), commonDir(folder))) {
    // The thread worked in another repository before: its worktree is not a
    // place for this folder's work.
    return base::Fail("this thread's worktree belongs to another repository");
  }

  if (!fs::IsDir(ws.Dir)) return base::Fail("this folder is not in the repository's last commit");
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
                                   const std::string& server, int64_t thread) {
  std::string folder = fs::Join(newFolders, fmt::format("{}-{}", slug(name), thread));
  std::string mark = fmt::format("{}#{}", server, thread);
  if (auto made = fs::MakeDirs(newFolders, 0755); !made) return base::Fail(made.error());

  Workspace ws;
  ws.Dir = ws.root = folder;
  ws.New = true;

  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno != EEXIST) return base::Fail(fs::PathError("mkdir", folder, errno));
    auto owner = git(ctx, folder, {"config", "--local", "ovrin.thread"});
    // The mark must be this folder's own: a folder inside some other
    // repository would otherwise be judged by that repository's setting.
    if (!owner || base::TrimSpace(*owner) != mark || !isWorktreeTop(folder)) {
      return base::Fail(fmt::format("a folder named {} is already there and belongs to something else", fs::Base(folder)));
    }
    if (printsAnything(ctx, folder, {"status", "--porcelain"})) {
      ws.Notice = "The folder had changes that were not committed. They are committed together with this task's.";
    }
  } else {
    ::chmod(folder.c_str(), 0755);
    const std::vector<std::vector<std::string>> steps = {
        {"init", "--quiet", "--initial-branch=main"},
        {"config", "ovrin.thread", mark},
        {"-c", "commit.gpgsign=false", "-c", std::string("user.name=") + kCommitName, "-c",
         std::string("user.email=") + kCommitEmail, "commit", "--quiet", "--no-verify", "--allow-empty", "-m", "Start"},
    };
    for (const auto& args : steps) {
      if (auto r = git(ctx, folder, args); !r) {
        (void)fs::RemoveAll(folder);
        return base::Fail(r.error());
      }
    }
  }

  auto branch = git(ctx, folder, {"symbolic-ref", "--short", "HEAD"});
  if (!branch) return base::Fail("the folder is not on a branch, so the work could not be committed");
  ws.Branch = std::string(base::TrimSpace(*branch));
  auto head = git(ctx, folder, {"rev-parse", "HEAD"});
  if (!head) return base::Fail(head.error());
  ws.base = *head;
  return ws;
}

std::string slug(const std::string& name) {
  constexpr size_t kMax = 40;
  std::string out;
  auto add = [&](char c) {
    if (c != '-' || (!out.empty() && out.back() != '-')) out += c;
  };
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
