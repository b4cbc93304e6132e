// The application module's entry points (modules.h), which the executable
// looks up by name. Only these are meant for the executable; the UI module
// links the rest.
#include <string>
#include <vector>

#include "internal/approve/approve.h"
#include "internal/base/log.h"
#include "internal/githubcred/githubcred.h"
#include "menubar/app.h"
#include "menubar/modules.h"
#include "menubar/roles.h"

namespace ovrin::menubar {

namespace {
// Carries the folder from ovrin_app_main to the application role, whose function is handed only
// the arguments. It must be set before Dispatch runs.
std::string moduleFolder;
}  // namespace

Roles ModuleRoles() {
  return Roles{
      .application = [](const std::vector<std::string>& args) { return runApplication(args, moduleFolder); },
      .approve = [](const base::Context& ctx) { return approve::Main(ctx); },
      .gitCredential = [](const base::Context& ctx,
                          const std::vector<std::string>& args) { return githubcred::Main(ctx, args); },
  };
}

}  // namespace ovrin::menubar

extern "C" __attribute__((visibility("default"))) const char* ovrin_app_version() {
  return ovrin::menubar::BuildVersion();
}

extern "C" __attribute__((visibility("default"))) int ovrin_app_main(const char* version, const char* moduleDir,
                                                                     int argc, char** argv) {
  using namespace ovrin;
  // Compared before anything else is done, so a module and a program of different builds end with
  // status 1 and no role is started.
  if (std::string_view(version) != menubar::BuildVersion()) {
    base::Logf(
        "the application module is of version {}, the program that loaded it of version {}: "
        "install Ovrin Runner again",
        menubar::BuildVersion(), version);
    return 1;
  }
  menubar::moduleFolder = moduleDir;
  // argv + 1 leaves out the program name, so the roles see only the arguments after it. argc must
  // be at least 1 for the range to be valid.
  return menubar::Dispatch(std::vector<std::string>(argv + 1, argv + argc), menubar::ModuleRoles());
}
