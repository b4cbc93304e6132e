// The C entry points between the executable and its two modules, and where
// the modules are. The executable (bin/ovrin-runner) plays git-credential
// itself and hands every other role to the application module
// (lib/ovrin-runner/, beside bin/), which holds the runner and every
// subsystem; that module loads the UI module, which links it, only when it
// has a window to show. Each side checks that the other is of its own build,
// so that a half-done upgrade never runs mismatched parts.
#pragma once

#include <string>
#include <vector>

extern "C" {

// The application module's build version (BuildVersion()).
typedef const char* ovrin_version_fn(void);
// Runs a role of the application module: version is the caller's build
// version, moduleDir the folder of the modules, argv[1..] the arguments
// after the program's name. Returns the exit status.
typedef int ovrin_app_main_fn(const char* version, const char* moduleDir, int argc, char** argv);
// Runs the windowed application (argv as main's). Returns the exit status.
typedef int ovrin_ui_main_fn(int argc, char** argv);

}  // extern "C"

namespace ovrin::menubar {

inline constexpr const char* kAppVersionSymbol = "ovrin_app_version";
inline constexpr const char* kAppMainSymbol = "ovrin_app_main";
inline constexpr const char* kUiVersionSymbol = "ovrin_ui_version";
inline constexpr const char* kUiMainSymbol = "ovrin_ui_main";

// The project's version, with "+" and the short commit name when built from
// a git checkout: "0.9.0+1a2b3c4".
const char* BuildVersion();

// The argument vector of a module's main: the program's name, then args.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& args) : strings_{"ovrin-runner"} {
    strings_.insert(strings_.end(), args.begin(), args.end());
    for (auto& a : strings_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  int argc() const { return int(strings_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

}  // namespace ovrin::menubar
