// The search path from the user's login shell. A menu-bar application started
// by the system does not inherit the user's shell set-up, so agents and git
// installed through it would not be found; at start-up the application asks
// the login shell ($SHELL) for its PATH once, within a time limit, and puts
// its entries first.
//
//   menubar::useShellPath();   // before anything looks a program up
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/sync.h"

namespace ovrin::menubar {

// The command given to the login shell (after "-ilc"). The marker starts on a
// fresh line, whatever the shell's start-up files printed before it.
inline constexpr std::string_view kShellPathCommand = R"(printf '\nOVRIN_PATH=%s\n' "$PATH")";

// The path in a login shell's output: the remainder of the last trimmed line
// that starts with "OVRIN_PATH=" and has a remainder; nothing when none does.
std::optional<std::string> pathFromShellOutput(std::string_view out);

// Asks shell for its search path; nothing when it cannot be started, exits
// with a non-zero status or outlives limit (it is then killed with its group).
// The shell runs in a session of its own, without a controlling terminal, so
// that start-up files that read from or write to the terminal can neither
// wait on the user's terminal nor disturb it: their reads fail at once.
std::optional<std::string> shellPath(const std::string& shell, base::Duration limit);

// The search path to use: the login shell's entries first, then those of the
// inherited path it lacks, in their order (empty entries left out), so that
// a folder the runner was started with is still searched.
std::string mergePaths(std::string_view shell, std::string_view inherited);

// Sets PATH from the login shell named by SHELL, keeping the inherited
// entries the shell lacks after its own; leaves it as it is when SHELL is
// empty or the shell gives no path. Call before starting threads.
void useShellPath(base::Duration limit = std::chrono::seconds(5));

}  // namespace ovrin::menubar
