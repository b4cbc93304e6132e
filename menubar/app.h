// The application role. For now it opens the configuration store, takes the
// search path from the login shell and runs until SIGINT or SIGTERM; the
// lifecycle with its supervisor replaces the body of runApplication.
#pragma once

namespace ovrin::app {

// Runs the application until it is asked to end; returns the exit status
// (1 when the configuration store cannot be opened).
int runApplication();

}  // namespace ovrin::app
