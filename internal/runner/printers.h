// The printers' place in the runner: the registry that keeps one watcher
// running per configured printer, the printers as the service's devices and
// when a list of them is worth sending, the pieces of a print task (the file
// to print, the question put to the user, the time it takes), the sliced
// files a task leaves behind, the lines that describe the printers to the
// agents, and adding a printer.
//
//   printers reg(watcherOptions);
//   reg.sync(loopCtx, cfg.Printers);      // every cycle: watchers follow the configuration
//   auto list = reg.devices();             // sorted by name
//   auto w = reg.get(task.Device);         // the watched printer of a print task
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/bambu/print.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/config/config.h"

namespace ovrin::runner {

// One watched printer: the configuration's record as it was when its watcher
// started, and the watcher (shared, so that a print task may keep reading it
// while the registry replaces it).
struct watched {
  config::Printer printer;
  std::shared_ptr<bambu::Watcher> watcher;
};

class printers {
 public:
  explicit printers(bambu::WatcherOptions opts = {});
  // Stops every watcher and joins its thread.
  ~printers();
  printers(const printers&) = delete;
  printers& operator=(const printers&) = delete;

  // Makes the set of watchers match the configured printers: a printer whose
  // record changed in any field, or whose watcher ended with the context it
  // was started under, gets a new watcher (with a fresh status) under ctx;
  // printers no longer configured are stopped. Any thread.
  void sync(const base::Context& ctx, const std::vector<config::Printer>& configured);
  // The watched printer with this serial, if any.
  std::optional<watched> get(const std::string& serial) const;
  // The watched printers as devices, sorted by name (byte order).
  std::vector<api::Device> devices() const;

 private:
  struct entry {
    watched w;
    base::Context ctx;
    base::CancelFunc stop;
    std::jthread thread;
  };
  const bambu::WatcherOptions opts_;
  mutable base::Mutex mu_;
  std::map<std::string, entry> watching_ OVRIN_GUARDED_BY(mu_);
};

// The service's record of a watched printer in the state its watcher shows.
api::Device device(const config::Printer& p, const bambu::Status& s);

// Whether a device list is due at the service: always when nothing was sent
// yet or the last send is older than refresh; otherwise when it differs from
// the last list sent beyond the four progress numbers, or only in those and
// the last send is older than progress.
struct deviceSends {
  base::Duration refresh = std::chrono::seconds(300);
  base::Duration progress = std::chrono::seconds(60);
  std::optional<std::vector<api::Device>> last;
  base::Clock::time_point at{};
  bool due(const std::vector<api::Device>& list, base::Clock::time_point now) const;
  void sent(std::vector<api::Device> list, base::Clock::time_point now);
};

// Waits up to limit for the watcher's printer to be connected and returns
// its status then, or the last status read (not connected) when the limit or
// the end of ctx comes first.
bambu::Status reachable(const base::Context& ctx, bambu::Watcher& w, base::Duration limit);

// The question put to the user before printing (the permission question's
// input): printer, file, plate, time, filament and, when known, weight.
nlohmann::ordered_json printQuestion(const std::string& printer, const std::string& file, const bambu::Plan& plan);

// "an unknown time", "%d min" or "%d h %d min" for a number of seconds
// (minutes rounded up).
std::string duration(int64_t seconds);

// The resolved path of the .3mf file a print task names inside its work
// folder. Errors: "no file to print", "%s is not in this work's folder any
// more", "%s is outside this work's folder", "%s is not a file", "%s is not
// a .3mf file", or the folder's own resolving error.
base::Result<std::string> inside(const std::string& folder, const std::string& file);

// Up to 10 sliced files (".gcode.3mf") in folder, newest first, searching
// three folder levels down and skipping dot-folders, node_modules and vendor.
std::vector<api::Printable> findPrintables(const std::string& folder);

// One line per configured printer for the agents' system context:
// "\"Name\" (a Bambu Lab P1S)".
std::vector<std::string> printerNames(const config::Config& cfg);

// Identifies the printer at host with its access code and saves it: a
// non-empty model code (from discovery) replaces the identified one, and an
// empty name becomes the model's display name. Returns the saved record.
// Errors: "a printer needs its address and the access code shown on its
// screen", Identify's, or the store's. Any thread; waits on the network.
base::Result<config::Printer> AddPrinter(const base::Context& ctx, const config::Store& store, const std::string& host,
                                         const std::string& accessCode, const std::string& name,
                                         const std::string& modelCode, const bambu::Network& net = {});

}  // namespace ovrin::runner
