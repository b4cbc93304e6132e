// The git runner's internals shared by the module's files (not for callers
// outside the module).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/proc.h"

namespace ovrin::workspace {

// The process spec of a git call: "-c core.hooksPath=/dev/null" before args,
// the process environment with GIT_TERMINAL_PROMPT=0 and GIT_OPTIONAL_LOCKS=0.
base::proc::Spec gitSpec(const std::string& dir, const std::vector<std::string>& args);

// As git, but keeps at most limit bytes of standard output: once more than
// that has arrived, git is stopped and the first limit bytes are returned as
// a success (trailing line feeds are kept, since the text is cut anyway).
base::Result<std::string> gitCapped(const base::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args, size_t limit);

}  // namespace ovrin::workspace
