/*
 * Matches the first argument exactly against two role words and sends a match through RunHelper;
 * anything else reaches the application with its arguments untouched.
 */
#include "menubar/roles.h"

#include "internal/base/log.h"
#include "menubar/signals.h"

namespace ovrin::menubar {

int RunHelper(const std::function<base::Result<void>(const base::Context&)>& main) {
  base::Result<void> result;
  {
    // The inner scope joins the watcher and restores the signal mask before the result is logged.
    Interrupts watch;
    result = main(watch.Context());
  }
  if (!result) {
    base::Log(result.error().Text());
    return 1;
  }
  return 0;
}

int Dispatch(const std::vector<std::string>& args, const Roles& roles) {
  if (!args.empty() && args[0] == "approve-mcp") return RunHelper(roles.approve);
  if (!args.empty() && args[0] == "git-credential") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return RunHelper([&](const base::Context& ctx) { return roles.gitCredential(ctx, rest); });
  }
  return roles.application(args);
}

}  // namespace ovrin::menubar
