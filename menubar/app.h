// The application role. With a display (and without `--headless`) it loads
// the UI module that sits beside this one and runs the menu-bar application
// from it; nothing else loads it, so a headless start and the helper roles
// never map the UI toolkit's libraries. Without a display, with `--headless`, or when
// the module cannot be loaded, it runs the runner under its supervisor until
// SIGINT or SIGTERM and logs what it does (see headless.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "menubar/instance.h"

namespace ovrin::menubar {

// Runs the application until it is asked to end; returns the exit status
// (1 when the configuration store cannot be opened). args: the command-line
// arguments after the program name; moduleDir: the folder of the modules.
int runApplication(const std::vector<std::string>& args, const std::string& moduleDir);

// The first start-up steps of the application, windowed or not: opens the
// configuration store (nothing, after logging why, when it cannot be had),
// claims its home for this process (ending it when another application has
// it: see instance.h), takes the search path from the login shell, sets the
// runner's version (the build's) and logs the start.
std::optional<config::Store> startApplication(Start start);

}  // namespace ovrin::menubar
