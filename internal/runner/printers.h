// The printers' place in the runner: the registry of watched printers, the
// sliced files a task leaves behind, and the lines that describe the printers
// to the agents. This build watches no printer yet: the registry stays empty,
// so no device is reported and a print task finds its printer not set up.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/config/config.h"

namespace ovrin::runner {

class printers {
 public:
  // Makes the set of watchers match the configured printers.
  void sync(const base::Context& ctx, const std::vector<config::Printer>& configured);
  // The watched printers as devices, sorted by name.
  std::vector<api::Device> devices() const;
  // Whether a printer with this serial is watched.
  bool watching(const std::string& serial) const;
};

// Up to 10 sliced files (".gcode.3mf") in folder, newest first, searching
// three folder levels down and skipping dot-folders, node_modules and vendor.
std::vector<api::Printable> findPrintables(const std::string& folder);

// One line per configured printer for the agents' system context:
// "\"Name\" (a Bambu Lab …)".
std::vector<std::string> printerNames(const config::Config& cfg);

}  // namespace ovrin::runner
