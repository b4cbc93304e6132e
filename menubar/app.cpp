#include "menubar/app.h"

#include <dlfcn.h>

#include <algorithm>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/base/version.h"
#include "internal/config/config.h"
#include "menubar/headless.h"
#include "menubar/platform.h"
#include "menubar/shell_path.h"

#ifndef OVRIN_UI_MODULE
#define OVRIN_UI_MODULE ""
#endif
#ifndef OVRIN_APP_VERSION
#define OVRIN_APP_VERSION ""
#endif

namespace ovrin::app {

namespace {
// Loads the UI module and runs the windowed application from it; nothing
// when the module cannot be loaded (the reason is logged).
std::optional<int> runWindowedModule(const std::vector<std::string>& args) {
  std::string name = OVRIN_UI_MODULE;
  auto exe = base::proc::ExecutablePath();
  if (name.empty() || !exe) return std::nullopt;
  std::string dir = base::fs::DirName(*exe);
  std::string error;
  // Beside the executable (the build folder, an application bundle's
  // MacOS folder), else where an installation keeps its libraries.
  for (auto& path : {dir + "/" + name, dir + "/../lib/ovrin-runner/" + name}) {
    if (!base::fs::Exists(path)) continue;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = ::dlerror();
      error = why ? why : "dlopen failed";
      continue;
    }
    auto main = reinterpret_cast<int (*)(int, char**)>(::dlsym(module, "ovrin_ui_main"));
    if (!main) {
      error = path + " has no entry point";
      continue;
    }
    std::vector<std::string> argv = {*exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // The module is never unloaded: the toolkit's threads and handlers may
    // outlive its main.
    return main(int(argv.size()), cargs.data());
  }
  base::Log("the window cannot be shown (" + (error.empty() ? name + " was not found" : error) +
            "); running without one");
  return std::nullopt;
}
}  // namespace

int runApplication(const std::vector<std::string>& args) {
  bool headless = std::find(args.begin(), args.end(), "--headless") != args.end() || !haveDisplay();
  if (!headless) {
    if (auto status = runWindowedModule(args)) return *status;
  }
  auto store = startApplication();
  if (!store) return 1;
  return runHeadless(*store);
}

std::optional<config::Store> startApplication() {
  auto store = config::Store::Open();
  if (!store) {
    base::Log(store.error().Text());
    return std::nullopt;
  }
  useShellPath();
  base::SetRunnerVersion(OVRIN_APP_VERSION);
  std::string version = base::RunnerVersion();
  base::Log("Ovrin Runner " + (version.empty() ? "" : version + " ") + "started; configuration in " + store->Dir());
  return *store;
}

}  // namespace ovrin::app
