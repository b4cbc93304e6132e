/*
 * Settles git-credential and --version inside the executable and sends any other arguments, or
 * none, to the application module, whose folder is worked out from the executable's own path.
 * RunModule resolves both entry points and compares the builds before it calls into the module, so
 * each failed check ends in a log line and status 1.
 */
#include "menubar/launcher.h"

#include <cstdio>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/library.h"
#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/githubcred/githubcred.h"
#include "menubar/modules.h"
#include "menubar/roles.h"

namespace ovrin::menubar {

int RunModule(const std::string& moduleDir, const std::vector<std::string>& args) {
  std::string path = base::fs::Join(moduleDir, OVRIN_APP_MODULE);
  auto module = base::Library::Open(path);
  if (!module) {
    base::Log("the application module cannot be loaded: " + module.error().Text());
    return 1;
  }
  auto* version = module->Find<ovrin_version_fn>(kAppVersionSymbol);
  auto* main = module->Find<ovrin_app_main_fn>(kAppMainSymbol);
  if (version == nullptr || main == nullptr) {
    base::Log(path + " is not an application module of this program");
    return 1;
  }
  // The string_view makes this compare characters; the two pointers come from different binaries
  // and could differ for equal versions.
  if (std::string_view(version()) != BuildVersion()) {
    base::Logf("{} is of version {}, this program of version {}: install Ovrin Runner again", path, version(),
               BuildVersion());
    return 1;
  }
  // The module's main gets pointers into these strings, so argv must live until the call returns.
  Argv argv(args);
  return main(BuildVersion(), moduleDir.c_str(), argv.argc(), argv.argv());
}

int Launch(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "git-credential") {
    return Dispatch(args, Roles{.gitCredential = githubcred::Main});
  }
  if (!args.empty() && args[0] == "--version") {
    std::printf("Ovrin Runner %s\n", BuildVersion());
    return 0;
  }
  auto exe = base::proc::ExecutablePath();
  if (!exe) {
    base::Log("this program cannot find its own file: " + exe.error().Text());
    return 1;
  }
  // bin/ovrin-runner and lib/ovrin-runner/, installed and in the build tree.
  return RunModule(base::fs::Join(base::fs::DirName(*exe), OVRIN_MODULE_SUBDIR), args);
}

}  // namespace ovrin::menubar
