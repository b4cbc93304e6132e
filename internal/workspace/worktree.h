// The thread's worktree: finding out whether the one on disk can be worked
// in, repairing or clearing away one that cannot, making it, and the locks a
// stopped git leaves in it. Internal to the module.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/workspace/workspace.h"

namespace ovrin::workspace {

// Makes sure ws.root is a complete worktree of the repository `at` describes
// (of the allowed folder `folder`) on ws.Branch: reuses a complete one,
// repairs or moves aside one that lost its repository, removes one that was
// not finished, and makes it when it is not there. Sets ws.gitDir, and
// ws.Notice when the user's checkout has uncommitted changes or submodules
// could not be set up.
base::Result<void> threadWorktree(const base::Context& ctx, const std::string& home, const GitFolder& at,
                                  const std::string& folder, Workspace& ws);

// Whether dir is the top of a working tree of its own; nothing when git
// could not tell (it did not answer in time, or failed otherwise).
std::optional<bool> worktreeTop(const base::Context& ctx, const std::string& dir, const Timings& t);
inline bool isWorktreeTop(const base::Context& ctx, const std::string& dir, const Timings& t) {
  return worktreeTop(ctx, dir, t).value_or(false);
}

// Removes the locks a git that was stopped or killed left in a working tree's
// git folder (its index, its HEAD), after giving a git that still holds one
// lockWait to finish (a wait that ends early when ctx ends). Call with the
// thread's lock held: then no git of the runner works in the tree.
void clearLocks(const base::Context& ctx, const std::string& gitDir, base::Duration lockWait);

}  // namespace ovrin::workspace
