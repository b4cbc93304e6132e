// The executable's side of the program: it plays git-credential itself (git
// starts it for every request, so it links only what that role needs) and
// loads the application module for every other role.
//
//   int main(int argc, char** argv) {
//     menubar::BlockInterrupts();
//     return menubar::Launch({argv + 1, argv + argc});
//   }
#pragma once

#include <string>
#include <vector>

namespace ovrin::menubar {

// Runs the role that args (the arguments after the program's name) choose;
// returns the process's exit status. `--version` prints the build version.
// When the application module is missing, cannot be loaded or is of another
// build: one log line naming the file and why, and status 1.
int Launch(const std::vector<std::string>& args);

// Loads the application module from moduleDir and runs args's role in it.
int RunModule(const std::string& moduleDir, const std::vector<std::string>& args);

}  // namespace ovrin::menubar
