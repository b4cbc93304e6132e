#include "menubar/platform.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace ovrin::menubar {

using namespace std::chrono_literals;

namespace {
// An absolute path, or an http or https address: never an option, never
// another scheme's handler.
bool openable(const std::string& target) {
  if (!target.empty() && target[0] == '/') return true;
  std::string start = base::ToLowerASCII(target.substr(0, 8));
  return base::StartsWith(start, "http://") || base::StartsWith(start, "https://");
}
}  // namespace

base::Result<void> openWith(const base::Context& ctx, const std::string& target) {
  if (!openable(target)) return base::Fail("only web pages and folders are opened");
  // OVRIN_OPENER names a program to hand the target to instead (a browser of
  // the user's choice; the browser tests, which take the address themselves).
  std::string chosen = base::proc::Getenv("OVRIN_OPENER");
  auto cmd = chosen.empty() ? openerCommand(target) : std::vector<std::string>{chosen, target};
  base::proc::Spec spec{.path = cmd[0], .args = {cmd.begin() + 1, cmd.end()}};
  auto p = base::proc::Process::Start(std::move(spec));
  if (!p) return base::Fail(p.error());
  // The opener hands the target on and ends; one that hangs is asked to end,
  // then killed.
  base::WaitFirst({base::On(ctx), base::On((*p)->Exited())}, 10s);
  auto exit = (*p)->Wait(0s);
  if (!exit) exit = (*p)->Stop(2s);
  if (!exit->Ok()) return base::Fail(fmt::format("{} ended with {}", cmd[0], exit->Text()));
  return base::Ok();
}

base::Result<void> setOpenAtLogin(bool on, const std::string& program) {
  std::string path = loginEntryPath();
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::fs::PathError("remove", path, errno));
    return base::Ok();
  }
  if (auto r = base::fs::MakeDirs(base::fs::DirName(path), 0700); !r) return r;
  // The system reads the entry; it holds nothing private.
  return base::fs::WriteAtomic(path, loginEntry(program), "ovrin-runner-", 0644);
}

}  // namespace ovrin::menubar
