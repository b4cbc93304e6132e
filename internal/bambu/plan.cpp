/*
 * Decides whether and how a project can print now, and builds the names and the JSON command for
 * doing it. Status::Plan gathers all the problems it finds instead of stopping at the first, and
 * gives each filament the loaded tray of its type with the nearest colour. printCommand turns that
 * plan into the request, joining the model's start URL and the remote name, so the upload has to
 * use the same name. It does not look at Problems; callers check that list first.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/bambu/print.h"
#include "internal/base/text.h"

namespace ovrin::bambu {

namespace {

// The tray ID of the external spool. AMS trays are numbered from 0, four to a unit.
constexpr int kExternal = 254;

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Types match when they are equal, or when one is the other followed by a space and more. "PLA
// MATTE" therefore matches "PLA", in either order, but "PLA-CF" does not.
bool sameType(const std::string& a, const std::string& b) {
  std::string x = upper(a), y = upper(b);
  if (x == y) return true;
  auto begins = [](const std::string& s, const std::string& p) {
    // The size comparison comes first so that s[p.size()] is a real character.
    return s.size() > p.size() && s.compare(0, p.size(), p) == 0 && s[p.size()] == ' ';
  };
  return begins(x, y) || begins(y, x);
}

// Reads the first six digits and ignores what follows, so "FF0000FF" gives FF0000. Shorter text,
// or a character among the six that is not hexadecimal, gives nothing.
std::optional<uint32_t> rgb(const std::string& c) {
  if (c.size() < 6) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(c.data(), c.data() + 6, v, 16);
  if (r.ec != std::errc() || r.ptr != c.data() + 6) return std::nullopt;
  return v;
}

double distance(const std::string& a, const std::string& b) {
  auto x = rgb(a), y = rgb(b);
  // Far above the largest real distance, about 442 between black and white. A tray with an
  // unreadable colour thus loses to one with a readable colour. If the file names no colour, all
  // trays tie.
  if (!x || !y) return 1000000;
  double sum = 0;
  for (int shift : {16, 8, 0}) {
    // Converted to double before subtracting, as an unsigned difference would wrap below zero.
    double d = double((*x >> shift) & 0xff) - double((*y >> shift) & 0xff);
    sum += d * d;
  }
  return std::sqrt(sum);
}

// "a/b/" gives "b", "" gives "." and "///" gives "/".
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string Tray::Label() const {
  if (ID == kExternal) return "the external spool";
  if (ID < 4) return fmt::format("AMS slot {}", ID + 1);
  // ID 6 is 6 / 4 + 1 = 2 and 6 % 4 + 1 = 3, so "AMS 2 slot 3".
  return fmt::format("AMS {} slot {}", ID / 4 + 1, ID % 4 + 1);
}

bambu::Plan Status::Plan(const Project& project, const Model& model) const {
  bambu::Plan plan;
  plan.Project = project;
  plan.UseAMS = HasAMS;
  auto& problems = plan.Problems;
  // State, CanPrint and SDCard count only while connected; for an unreachable printer they would
  // add misleading problems to the one that matters.
  if (Connected && (State == "preparing" || State == "printing" || State == "paused"))
    problems.push_back("The printer is busy with " + (Job.empty() ? std::string("another print") : "\"" + Job + "\"") +
                       ".");
  if (!Connected) problems.push_back("The printer cannot be reached.");
  if (Connected && !CanPrint)
    problems.push_back(
        "The printer only accepts prints from Bambu's own apps. To print from Ovrin, turn on LAN Only mode and then "
        "Developer Mode on the printer.");
  if (Connected && !SDCard) problems.push_back("The printer has no storage card in it.");
  if (!Error.empty()) problems.push_back(Error);
  if (model.StartURL.empty())
    problems.push_back(fmt::format("Ovrin does not start prints on the {} yet; it can only watch it.", model.Name));
  // Checked only when both codes are known, and without regard to case, so "c12" fits a C12.
  if (!project.Model.empty() && !model.Code.empty() && !base::EqualFoldASCII(project.Model, model.Code)) {
    Model sliced = ModelOf("", project.Model);
    // ModelOf returns an unknown code unchanged with the generic name, so both parts are tested
    // before its name is used. Code "Q9" is then shown as "Q9".
    std::string name = base::EqualFoldASCII(sliced.Code, project.Model) && sliced.Name != "Bambu Lab printer"
                           ? sliced.Name
                           : project.Model;
    problems.push_back(fmt::format("The file was sliced for {}, not for this {}.", name, model.Name));
  }
  // A digest of the first 2 GiB cannot match the file the printer checks.
  if (project.TooLarge)
    problems.push_back("The plate's G-code is larger than 2 GiB, more than Ovrin can check before printing.");

  int highest = 0;
  for (auto& f : project.Filaments) highest = std::max(highest, f.ID);
  // Sized by the highest filament number, not by the count: filaments 1 and 3 give three places,
  // and the unused second one stays -1.
  plan.Mapping.assign(size_t(highest), -1);

  std::vector<const Tray*> candidates;
  // With an AMS the external spool is left out even when it holds the right type; without one it
  // is the sole candidate. The pointers into Trays stay valid because this const method does not
  // change it.
  for (auto& t : Trays)
    if (HasAMS ? t.ID != kExternal : t.ID == kExternal) candidates.push_back(&t);
  if (!HasAMS && project.Filaments.size() > 1)
    problems.push_back(fmt::format("The file uses {} filaments, and this printer has no AMS to switch between them.",
                                   project.Filaments.size()));

  for (auto& f : project.Filaments) {
    const Tray* best = nullptr;
    double bestDistance = 0;
    for (auto* t : candidates) {
      if (!sameType(t->Type, f.Type)) continue;
      double d = distance(t->Color, f.Color);
      // For file colour EE1100, red FF0000 is about 24 away and white FFFFFF about 349, so red is
      // taken. The strict comparison keeps the earlier tray on a tie.
      if (!best || d < bestDistance) {
        best = t;
        bestDistance = d;
      }
    }
    Tray chosen;
    if (best) {
      chosen = *best;
    } else if (HasAMS || !candidates.empty()) {
      // The filament keeps -1 in Mapping and gets no entry in Feeds.
      problems.push_back(fmt::format("No {} is loaded.", f.Type));
      continue;
    } else {
      // Nothing is known of the external spool: assume it holds what the file wants.
      chosen = Tray{kExternal, f.Type, "", -1};
    }
    // Without an AMS the mapping stays -1, although Feeds still names the external spool for
    // display.
    if (f.ID >= 1 && size_t(f.ID) <= plan.Mapping.size()) plan.Mapping[size_t(f.ID - 1)] = HasAMS ? chosen.ID : -1;
    plan.Feeds.push_back({f, chosen});
  }
  return plan;
}

std::string RemoteName(const std::string& path) {
  static const RE2 unsafe("[^A-Za-z0-9._-]+");
  std::string name = baseName(path);
  // A run of other characters becomes a single underscore: "My Part (rev 2)" turns into
  // "My_Part_rev_2_".
  RE2::GlobalReplace(&name, unsafe, "_");
  if (!base::EndsWith(base::ToLowerASCII(name), ".3mf")) name += ".3mf";
  // Cuts from the front so that the .3mf ending survives. Only ASCII is left by now, so no
  // character can be split.
  if (name.size() > 120) name = name.substr(name.size() - 120);
  return name;
}

std::string JobName(const std::string& path) {
  std::string name = baseName(path);
  // The order matters: "benchy.gcode.3mf" must lose ".3mf" before ".gcode" is at the end. Unlike
  // in RemoteName, case counts here, so "benchy.3MF" stays whole.
  if (base::EndsWith(name, ".3mf")) name.resize(name.size() - 4);
  if (base::EndsWith(name, ".gcode")) name.resize(name.size() - 6);
  return name;
}

std::string refusedPrint(const std::string& reason) {
  std::string text = "the printer refused to start the print";
  if (!reason.empty()) text += ": " + reason;
  // "verif" is looked for in lower-cased text so that "Verify" and "verification" both match.
  if (base::ToLowerASCII(reason).find("verif") != std::string::npos || reason.find("0500") != std::string::npos)
    text += ". It accepts prints from Ovrin only in LAN Only mode with Developer Mode on";
  return text;
}

nlohmann::json printCommand(const std::string& sequence, const Plan& plan, const Model& model,
                            const std::string& remoteName, const std::string& jobName) {
  return {{"print",
           {{"sequence_id", sequence},
            {"command", "project_file"},
            {"param", plan.Project.Gcode},
            {"url", model.StartURL + remoteName},
            {"subtask_name", jobName},
            {"md5", plan.Project.MD5},
            {"project_id", "0"},
            {"profile_id", "0"},
            {"task_id", "0"},
            {"subtask_id", "0"},
            {"bed_type", "auto"},
            {"timelapse", false},
            {"bed_leveling", true},
            {"flow_cali", true},
            {"vibration_cali", true},
            {"layer_inspect", true},
            {"use_ams", plan.UseAMS},
            {"ams_mapping", plan.Mapping}}}};
}

}  // namespace ovrin::bambu
