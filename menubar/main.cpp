// ovrin-runner: the menu-bar application, and the `approve-mcp` and
// `git-credential` helper roles that Claude Code and git start.

#include <string>
#include <vector>

#include "menubar/launcher.h"
#include "menubar/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the interrupt watches take them.
  ovrin::menubar::BlockInterrupts();
  return ovrin::menubar::Launch(std::vector<std::string>(argv + 1, argv + argc));
}
