#include "menubar/modules.h"
// Written by the build (cmake/version.cmake).
#include "ovrin_version.h"

namespace ovrin::menubar {

const char* BuildVersion() { return OVRIN_VERSION; }

}  // namespace ovrin::menubar
