/*
 * Decides whether the application runs with a window or without one, and takes the start-up steps.
 * runApplication tries the UI module first, unless `--headless` is given or there is no display,
 * and a status from that module ends the run. When the module cannot be used, control falls
 * through to the headless path, which gets its store from startApplication and hands it to
 * runHeadless.
 */
#include "menubar/app.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/library.h"
#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/base/version.h"
#include "internal/config/config.h"
#include "menubar/headless.h"
#include "menubar/modules.h"
#include "menubar/platform.h"
#include "menubar/shell_path.h"

namespace ovrin::menubar {

namespace {
// Loads the UI module and runs the windowed application from it; nothing
// when the module cannot be loaded (the reason is logged).
std::optional<int> runWindowedModule(const std::vector<std::string>& args, const std::string& moduleDir) {
  if (std::string_view(OVRIN_UI_MODULE).empty()) {
    base::Log("this build has no window; running without one");
    return std::nullopt;
  }
  std::string path = base::fs::Join(moduleDir, OVRIN_UI_MODULE);
  auto module = base::Library::Open(path);
  std::string error;
  if (!module) {
    error = module.error().Text();
  } else {
    auto* version = module->Find<ovrin_version_fn>(kUiVersionSymbol);
    auto* main = module->Find<ovrin_ui_main_fn>(kUiMainSymbol);
    // Both symbols must be there before either is called; a library lacking one is reported, not
    // run.
    if (version == nullptr || main == nullptr) {
      error = path + " is not a UI module of this program";
    } else if (std::string_view(version()) != BuildVersion()) {
      error = fmt::format("{} is of version {}, this program of version {}", path, version(), BuildVersion());
    } else {
      Argv argv(args);
      return main(argv.argc(), argv.argv());
    }
  }
  base::Log("the window cannot be shown (" + error + "); running without one");
  return std::nullopt;
}
}  // namespace

int runApplication(const std::vector<std::string>& args, const std::string& moduleDir) {
  bool headless = std::find(args.begin(), args.end(), "--headless") != args.end() || !haveDisplay();
  if (!headless) {
    if (auto status = runWindowedModule(args, moduleDir)) return *status;
  }
  auto store = startApplication(Start::Headless);
  if (!store) return 1;
  return runHeadless(*store);
}

std::optional<config::Store> startApplication(Start start) {
  auto store = config::Store::Open();
  if (!store) {
    base::Log(store.error().Text());
    return std::nullopt;
  }
  // This may end the process when another application has the home, so the steps below, the log
  // line among them, run only in the copy that keeps it.
  EnterHome(store->Dir(), start);
  useShellPath();
  base::SetRunnerVersion(BuildVersion());
  // An empty version drops out of the log line together with its space.
  std::string version = base::RunnerVersion();
  base::Log("Ovrin Runner " + (version.empty() ? "" : version + " ") + "started; configuration in " + store->Dir());
  return *store;
}

}  // namespace ovrin::menubar
