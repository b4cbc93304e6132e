// The printer watcher: keeps one printer connected for as long as the runner
// wants it watched, merges every report it publishes into one picture and
// derives the printer's Status from it; reconnects with a growing pause.
// Other threads read Status, listen for changes, and send commands and wait
// for their answers through it (the print start).
//
//   bambu::Watcher w(printer);
//   std::jthread t([&] { w.Run(ctx); });        // until ctx ends
//   auto [changed, stop] = w.Subscribe();
//   changed.Wait(5s); auto s = w.Status();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bambu/bambu.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"

namespace ovrin::bambu {

using base::Clock;

struct Plan;
struct Project;

// One loaded filament slot.
struct Tray {
  int ID = 0;         // AMS unit * 4 + slot (from 0), or 254 for the external spool
  std::string Type;   // upper case ("PLA")
  std::string Color;  // upper-case RRGGBB (at most 6 characters)
  int Remain = -1;    // percent left, 0 to 100, or -1 when unknown
  // The slot's name for people: "the external spool", "AMS slot 2", "AMS 2 slot 3".
  std::string Label() const;
  bool operator==(const Tray&) const = default;
};

// What the printer is doing, derived from its merged reports.
struct Status {
  bool Connected = false;  // a status report came on this connection (and not too long ago)
  Clock::time_point Seen{};
  std::string State;       // "offline", "idle", "preparing", "printing", "paused", "finished", "failed"
  std::string GcodeState;  // the printer's own word
  std::string Job;         // empty when idle
  std::optional<int64_t> Progress;
  std::optional<int64_t> RemainingMinutes;
  std::optional<int64_t> Layer;
  std::optional<int64_t> TotalLayers;
  std::string Error;      // the printer's error in words, or why it cannot be reached
  bool CanPrint = false;  // the printer accepts print commands from us
  bool DeveloperKnown = false;
  bool SDCard = false;
  std::vector<Tray> Trays;
  bool HasAMS = false;
  // Whether and how project prints now on this printer, of model (print.h).
  // Never fails: what stands against printing is in the plan's Problems.
  bambu::Plan Plan(const Project& project, const Model& model) const;
  bool operator==(const Status&) const = default;
};

// The Status derived from a merged report (the printer's "print" object).
Status deriveStatus(const nlohmann::json& report);
// Merges incoming into stored (both objects): lists of objects with "id"
// merge element by element, objects merge deeply, everything else replaces.
void deepMerge(nlohmann::json& stored, const nlohmann::json& incoming);
void deepMerge(nlohmann::json& stored, nlohmann::json&& incoming);
// Timings; the defaults are the product's.
struct WatcherOptions {
  Network net;
  Duration connectLimit = std::chrono::seconds(20);
  Duration pause = std::chrono::seconds(5);      // the pause after the n-th end is pause * 2^min(n,4) ...
  Duration maxPause = std::chrono::seconds(60);  // ... at most this
  Duration offlineAfter = std::chrono::seconds(60);
  // A full report is asked for when no report came for this long, so that a
  // printer that reports only on change does not turn offline.
  Duration askAfter = std::chrono::seconds(30);
  Duration startLimit = std::chrono::seconds(90);    // Start's wait for the print to show
  Duration shutdownLimit = std::chrono::seconds(5);  // the FTPS data connection's TLS goodbye
  Duration storageLimit = std::chrono::seconds(60);  // one FTPS reply, or one piece of the file sent
  // The merged report is kept within about this many bytes (as JSON text).
  size_t reportLimit = 256 * 1024;
};

// The error shown for a connected printer from which no report arrives.
inline constexpr const char* kNoReports = "the printer is connected but sends no reports";

class Watcher {
 public:
  explicit Watcher(bambu::Printer printer, WatcherOptions opts = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Keeps the printer connected until ctx ends; returns only then.
  void Run(const base::Context& ctx);
  // The current status, shown offline (with the connection's problem) when
  // no status report came on this connection within the offline time.
  bambu::Status Status() const;
  const bambu::Printer& Printer() const { return printer_; }
  // A change listener: raised after every handled message and every
  // disconnection. The function removes it.
  std::pair<base::Notice, std::function<void()>> Subscribe();

  // Copies the local file to the printer's storage over implicit FTPS and
  // proves that all of it arrived (upload.cpp).
  Result<void> Upload(const base::Context& ctx, const std::string& path, const std::string& remoteName);
  // Sends the print command and waits until the printer shows the print
  // started (start.cpp).
  Result<void> Start(const base::Context& ctx, const Plan& plan, const bambu::Model& model,
                     const std::string& remoteName, const std::string& jobName);

  // Module-internal, open to the tests.
  // A reply listener: every message that is not a status report, up to 8 waiting.
  std::pair<base::Queue<nlohmann::json>, std::function<void()>> listen();
  // Publishes cmd on the request topic; "the printer is not connected" without a connection.
  Result<void> request(const nlohmann::json& cmd);
  // The next command sequence number, "1" first.
  std::string next();
  Result<void> pushAll();
  // One connection: returns its end reason.
  Error session(const base::Context& ctx);
  // Handles one received payload; true when it was a status report.
  bool take(std::string_view payload);
  // A copy of the merged report.
  nlohmann::json report() const;
  void notify();
  const WatcherOptions& options() const { return opts_; }

 private:
  // Merges a status report of size bytes into report_.
  void keep(nlohmann::json&& print, size_t size) OVRIN_REQUIRES(mu_);
  // The status of report_ after a status report came.
  void derive() OVRIN_REQUIRES(mu_);

  const bambu::Printer printer_;
  const WatcherOptions opts_;
  mutable base::Mutex mu_;
  nlohmann::json report_ OVRIN_GUARDED_BY(mu_) = nlohmann::json::object();
  bambu::Status status_ OVRIN_GUARDED_BY(mu_);
  std::shared_ptr<mqtt::Client> client_ OVRIN_GUARDED_BY(mu_);
  Clock::time_point connectedAt_ OVRIN_GUARDED_BY(mu_){};
  std::map<uint64_t, base::Queue<nlohmann::json>> replies_ OVRIN_GUARDED_BY(mu_);
  std::string problem_ OVRIN_GUARDED_BY(mu_);
  std::map<uint64_t, base::Notice> watchers_ OVRIN_GUARDED_BY(mu_);
  uint64_t nextListener_ OVRIN_GUARDED_BY(mu_) = 1;
  std::atomic<uint64_t> sequence_{0};
};

}  // namespace ovrin::bambu
