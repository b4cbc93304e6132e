// The UI module's one exported function, looked up by name (dlsym) by the
// application role.
#include "menubar/windowed.h"

extern "C" __attribute__((visibility("default"))) int ovrin_ui_main(int argc, char** argv) {
  return ovrin::app::runWindowed(argc, argv);
}
