// The git runner's internals shared by the module's files (not for callers
// outside the module).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/proc.h"
#include "internal/workspace/workspace.h"

namespace ovrin::workspace {

// The process spec of a git call: "-c core.hooksPath=/dev/null" before args,
// the process environment with GIT_TERMINAL_PROMPT=0 and GIT_OPTIONAL_LOCKS=0.
base::proc::Spec gitSpec(const std::string& dir, const std::vector<std::string>& args);

// What a git run printed and how it ended.
struct gitRun {
  base::proc::Exit exit;
  std::string out;
  std::string err;
};
// Runs git to its end whatever its exit status; an error only when it could
// not be started or ctx ended first (then it was asked to end, and killed
// after grace).
base::Result<gitRun> gitRaw(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                            base::Duration grace = kGitGrace);

// Whether git with args in dir succeeds and prints anything but white space.
bool printsAnything(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// The part of git's standard error that says what went wrong: from its first
// "fatal:" or "error:" line on, without hints and progress lines.
std::string gitMessage(std::string_view stderrText);
// "git: " + that message, or "git: " + the run error when there is none.
base::Error gitError(const std::string& stderrText, const base::Error* runError);

// As git, but keeps at most limit bytes of standard output: once more than
// that has arrived, git is stopped and the first limit bytes are returned as
// a success (trailing line feeds are kept, since the text is cut anyway).
base::Result<std::string> gitCapped(const base::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args, size_t limit,
                                    base::Duration grace = kGitGrace);

}  // namespace ovrin::workspace
