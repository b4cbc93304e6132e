// Print files and printing: reading a sliced .gcode.3mf (Inspect), deciding
// whether and how it can print on a printer now (Plan), the names under which
// it is stored and shown, and the upload and start (Watcher::Upload and
// Watcher::Start, in upload.cpp and start.cpp).
//
//   auto project = bambu::Inspect(path);
//   bambu::Plan plan = watcher.Status().Plan(*project, model);
//   if (plan.Problems.empty()) {
//     watcher.Upload(ctx, path, bambu::RemoteName(path));
//     watcher.Start(ctx, plan, model, bambu::RemoteName(path), bambu::JobName(path));
//   }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/bambu/watcher.h"

namespace ovrin::bambu {

// One filament the plate uses.
struct Filament {
  int ID = 0;         // the slicer's filament number, 1 to 32
  std::string Type;   // upper case
  std::string Color;  // upper-case hexadecimal, without "#"
  double Grams = 0;
  bool operator==(const Filament&) const = default;
};

// What a sliced file holds for printing.
struct Project {
  int Plate = 0;
  std::string Gcode;  // the plate's G-code inside the archive ("Metadata/plate_1.gcode")
  std::string MD5;    // of that G-code, upper-case hexadecimal
  int64_t Seconds = 0;
  double Grams = 0;
  std::string Model;  // model code the file was sliced for
  std::string Nozzle;
  std::vector<Filament> Filaments;  // ordered by ID
  // The G-code is longer than the digest covers (2 GiB), so no digest sent
  // with the print could match it.
  bool TooLarge = false;
};

// One filament matched to a slot.
struct Feed {
  bambu::Filament Filament;
  bambu::Tray Tray;
};

// Whether and how a project prints now.
struct Plan {
  bambu::Project Project;
  bool UseAMS = false;
  std::vector<int> Mapping;  // per filament number from 1: the feeding tray's ID, or -1
  std::vector<Feed> Feeds;
  std::vector<std::string> Problems;  // full sentences; empty: the print may start
};

// Limits of the file reading; the defaults are the product's.
struct InspectLimits {
  uint64_t gcode = uint64_t(2) << 30;  // bytes of G-code digested
  size_t sliceInfo = 4u << 20;         // bytes of slicing details read
};

// Reads a sliced file. Errors: "PATH is not a .3mf file: ...", the not-sliced
// text, "the file's slicing details are not readable: ...", or the archive's
// own error reading the G-code.
Result<Project> Inspect(const std::string& path, const InspectLimits& limits = {});

// The file name to store on the printer: the path's last element with
// anything but letters, digits, ".", "_" and "-" made "_", ending in .3mf,
// at most 120 bytes.
std::string RemoteName(const std::string& path);
// The job's name: the last element without ".3mf", then without ".gcode".
std::string JobName(const std::string& path);
// The refusal text, with the Developer Mode hint where the reason asks for it.
std::string refusedPrint(const std::string& reason);
// The print command of plan, as published on the request topic.
nlohmann::json printCommand(const std::string& sequence, const Plan& plan, const Model& model,
                            const std::string& remoteName, const std::string& jobName);

}  // namespace ovrin::bambu
