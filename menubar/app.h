// The application role: it opens the configuration store, takes the search
// path from the login shell and runs the runner under its supervisor until
// SIGINT or SIGTERM (headless; see headless.h).
#pragma once

namespace ovrin::app {

// Runs the application until it is asked to end; returns the exit status
// (1 when the configuration store cannot be opened).
int runApplication();

}  // namespace ovrin::app
