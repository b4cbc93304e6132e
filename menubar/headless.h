// The application role without a window: for machines without a display and
// until the menu-bar panel is built. It runs the supervisor, pairs by device
// code when OVRIN_SERVER is set and the machine is not paired (logging the
// code to confirm and where), and logs what a user needs to know: started,
// online, offline and why, each task started and ended. SIGINT and SIGTERM
// end it, waiting at most 20 seconds for running tasks to be delivered.
#pragma once

#include "internal/config/config.h"

namespace ovrin::menubar {

// Runs until interrupted; returns the process's exit status.
int runHeadless(config::Store store);

}  // namespace ovrin::menubar
