// The program's roles, chosen by the first command-line argument:
// "approve-mcp" is the permission prompt server Claude Code starts,
// "git-credential" the credential helper git starts, and anything else (or
// nothing) the application. The two helper roles run under a context that
// SIGINT and SIGTERM cancel; an error they return is logged as one line and
// ends the process with status 1. The executable runs git-credential itself
// and hands every other role to the application module (launcher.h), which
// dispatches them with its own Roles.
//
//   // in the application module
//   return menubar::Dispatch(args, menubar::ModuleRoles());
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ovrin::menubar {

struct Roles {
  // The application, given all the arguments; returns the exit status.
  std::function<int(const std::vector<std::string>&)> application;
  // `approve-mcp`: given no arguments.
  std::function<base::Result<void>(const base::Context&)> approve;
  // `git-credential`: given the arguments after the role word.
  std::function<base::Result<void>(const base::Context&, const std::vector<std::string>&)> gitCredential;
};

// The roles of the real program, as the application module holds them.
Roles ModuleRoles();

// Runs the role that args (the arguments after the program name) choose and
// returns the process's exit status.
int Dispatch(const std::vector<std::string>& args, const Roles& roles);

// Runs a helper role's main under an interrupt watch: 0 when it succeeds;
// otherwise its error as one log line and 1.
int RunHelper(const std::function<base::Result<void>(const base::Context&)>& main);

}  // namespace ovrin::menubar
