// The GitHub credential bridge: a per-task token server on a unix socket, the
// git environment that routes a task's GitHub remotes to it, and the
// `git-credential` role that git starts as its credential helper.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ovrin::githubcred {

// The `git-credential` role, given the arguments after the role word.
base::Result<void> Main(const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace ovrin::githubcred
