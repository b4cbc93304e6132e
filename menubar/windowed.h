// The windowed application role, run once the executable has loaded the UI
// module: the start-up steps of the application (configuration store, search
// path, version, name and accessory mode, the update checker, the quit hooks),
// then the toolkit's loop until the user quits or SIGINT/SIGTERM arrive.
#pragma once

namespace ovrin::menubar {

// Returns the process's exit status.
int runWindowed(int argc, char** argv);

}  // namespace ovrin::menubar
