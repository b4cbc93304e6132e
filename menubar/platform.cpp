#include "menubar/platform.h"

#include <csignal>

#include <fmt/format.h>

#include "internal/base/proc.h"

namespace ovrin::app {

using namespace std::chrono_literals;

base::Result<void> openWith(const base::Context& ctx, const std::string& target) {
  auto cmd = openerCommand(target);
  base::proc::Spec spec{.path = cmd[0], .args = {cmd.begin() + 1, cmd.end()}};
  auto p = base::proc::Process::Start(std::move(spec));
  if (!p) return base::Fail(p.error());
  // The opener hands the target on and ends; one that hangs is asked to end,
  // then killed.
  base::WaitFirst({base::On(ctx), base::On((*p)->Exited())}, 10s);
  auto exit = (*p)->Wait(0s);
  if (!exit) {
    (*p)->SignalGroup(SIGTERM);
    exit = (*p)->Wait(2s);
    if (!exit) {
      (*p)->SignalGroup(SIGKILL);
      exit = (*p)->Wait();
    }
  }
  if (!exit->Ok()) return base::Fail(fmt::format("{} ended with {}", cmd[0], exit->Text()));
  return base::Ok();
}

}  // namespace ovrin::app
