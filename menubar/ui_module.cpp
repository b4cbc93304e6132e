// The UI module's entry points (modules.h), looked up by name by the
// application module.
#include "menubar/modules.h"
#include "menubar/windowed.h"
// Written by the build (cmake/version.cmake): this module's own version, not
// the application module's that it links.
#include "ovrin_version.h"

extern "C" __attribute__((visibility("default"))) const char* ovrin_ui_version() { return OVRIN_VERSION; }

extern "C" __attribute__((visibility("default"))) int ovrin_ui_main(int argc, char** argv) {
  return ovrin::menubar::runWindowed(argc, argv);
}
