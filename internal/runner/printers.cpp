/*
 * Keeps one watcher thread per configured printer and turns what the watchers know into device
 * records for the service. sync brings the map, keyed by serial number and guarded by mu_, in line
 * with the configuration; get and devices copy entries out, so slower work happens without the
 * lock. deviceSends decides when a new list is worth sending. The remaining functions serve print
 * tasks and setup: waiting for a connection, finding and checking sliced files, wording the
 * question and adding a printer.
 */
#include "internal/runner/printers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/platform.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"

namespace ovrin::runner {

namespace {

constexpr size_t kDeviceText = 200;

bambu::Printer toBambu(const config::Printer& p) {
  return bambu::Printer{p.Name, p.Host, p.Serial, p.AccessCode, p.Model, p.CertPin};
}

// Values beyond the range of int are clamped, not wrapped: 3000000000 becomes 2147483647. An
// absent value stays absent.
std::optional<int> number(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  return int(std::clamp<int64_t>(*v, INT32_MIN, INT32_MAX));
}

}  // namespace

printers::printers(bambu::WatcherOptions opts) : opts_(std::move(opts)) {}

// Stops every watcher before the first join, so they wind down side by side and the waits don't
// add up. The map is swapped out first so that mu_ is not held meanwhile.
printers::~printers() {
  std::map<std::string, entry> all;
  {
    base::MutexLock l(mu_);
    all.swap(watching_);
  }
  for (auto& [serial, e] : all) e.stop();
  // The threads are joined as the entries go.
}

// A printer whose record is unchanged keeps its running watcher; a changed one gets a new watcher
// under ctx, and one no longer configured loses its own.
void printers::sync(const base::Context& ctx, const std::vector<config::Printer>& configured) {
  std::vector<entry> ended;
  {
    base::MutexLock l(mu_);
    std::map<std::string, bool> wanted;
    for (auto& p : configured) {
      wanted[p.Serial] = true;
      auto it = watching_.find(p.Serial);
      // A watcher whose context ended (the runner loop it was started
      // under is over) watches nothing any more: it is replaced as well.
      if (it != watching_.end() && it->second.w.printer == p && !it->second.ctx.IsDone()) continue;
      if (it != watching_.end()) {
        ended.push_back(std::move(it->second));
        // The old entry must go first: emplace leaves an existing key as it is, and the new
        // watcher would be lost.
        watching_.erase(it);
      }
      auto [c, cancel] = base::WithCancel(ctx);
      auto w = std::make_shared<bambu::Watcher>(toBambu(p), opts_);
      // The thread holds its own copies of the watcher pointer and the context, so moving the
      // entry into the map, or later into ended, leaves it undisturbed.
      entry e{{p, w}, c, cancel, std::jthread([w, c = c] { w->Run(c); })};
      watching_.emplace(p.Serial, std::move(e));
    }
    for (auto it = watching_.begin(); it != watching_.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->second));
      it = watching_.erase(it);
    }
  }
  // Stopped and joined outside the lock: a watcher takes a moment to let go
  // of its connection.
  for (auto& e : ended) e.stop();
}

std::optional<watched> printers::get(const std::string& serial) const {
  base::MutexLock l(mu_);
  auto it = watching_.find(serial);
  if (it == watching_.end()) return std::nullopt;
  return it->second.w;
}

api::Device device(const config::Printer& p, const bambu::Status& s) {
  api::Device d;
  d.Kind = "printer";
  d.Identifier = p.Serial;
  d.Name = p.Name;
  d.Model = bambu::ModelOf(p.Serial, p.Model).Name;
  // The last known CanPrint may outlive the connection, so a disconnected printer is reported as
  // unable to print.
  d.CanPrint = s.Connected && s.CanPrint;
  d.Status = s.State;
  d.Job = base::Clip(s.Job, kDeviceText);
  d.Progress = number(s.Progress);
  d.RemainingMinutes = number(s.RemainingMinutes);
  d.Layer = number(s.Layer);
  d.TotalLayers = number(s.TotalLayers);
  d.Error = base::Clip(s.Error, kDeviceText);
  return d;
}

// Sorted by name, with equal names left in the map's serial order. The fixed order matters to
// deviceSends::due, which compares lists element by element and would take a reshuffle for a
// change.
std::vector<api::Device> printers::devices() const {
  std::vector<watched> all;
  {
    base::MutexLock l(mu_);
    for (auto& [serial, e] : watching_) all.push_back(e.w);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const watched& a, const watched& b) { return a.printer.Name < b.printer.Name; });
  std::vector<api::Device> out;
  out.reserve(all.size());
  for (auto& w : all) out.push_back(device(w.printer, w.watcher->Status()));
  return out;
}

// Three cases: nothing sent yet or refresh has passed, then yes; something other than the four
// progress values changed, then yes at once; only those values changed, then yes once more than
// progress has passed. A layer going from 41 to 42 therefore waits, while a new Status goes out on
// the next tick.
bool deviceSends::due(const std::vector<api::Device>& list, base::Clock::time_point now) const {
  if (!last || now - at > refresh) return true;
  // Takes the list by value, so clearing the fields leaves the originals intact for the full
  // comparison below.
  auto blank = [](std::vector<api::Device> v) {
    for (auto& d : v) d.Progress = d.RemainingMinutes = d.Layer = d.TotalLayers = std::nullopt;
    return v;
  };
  if (blank(list) != blank(*last)) return true;
  if (list != *last) return now - at > progress;
  return false;
}

void deviceSends::sent(std::vector<api::Device> list, base::Clock::time_point now) {
  last = std::move(list);
  at = now;
}

// Returns as soon as the printer is connected, or with the latest status when the limit or ctx
// ends. The result may thus be unconnected, and the caller has to allow for that.
bambu::Status reachable(const base::Context& ctx, bambu::Watcher& w, base::Duration limit) {
  // Subscribed before the first look at the status, so a connection made between the two is not
  // missed.
  auto [changed, remove] = w.Subscribe();
  base::Registration unsubscribe(remove);
  auto [c, done] = base::WithTimeout(ctx, limit);
  base::Registration end(done);
  for (;;) {
    auto s = w.Status();
    if (s.Connected) return s;
    // Index 0 is the ended context; a change goes round the loop to read the status again.
    if (base::WaitFirst({base::On(c.Done()), base::On(changed)}) == 0) return s;
  }
}

std::string duration(int64_t seconds) {
  if (seconds <= 0) return "an unknown time";
  // Rounds up to whole minutes: 61 s gives (61 + 59) / 60 = 2 min, and 3541 s gives 60, shown as
  // "1 h 0 min".
  int64_t minutes = (seconds + 59) / 60;
  if (minutes < 60) return fmt::format("{} min", minutes);
  return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

nlohmann::ordered_json printQuestion(const std::string& printer, const std::string& file, const bambu::Plan& plan) {
  std::vector<std::string> feeds;
  for (auto& f : plan.Feeds) feeds.push_back(fmt::format("{} from {}", f.Filament.Type, f.Tray.Label()));
  nlohmann::ordered_json q;
  q["printer"] = printer;
  q["file"] = file;
  q["plate"] = plan.Project.Plate;
  q["time"] = duration(plan.Project.Seconds);
  q["filament"] = base::Join(feeds, ", ");
  // A weight of zero is left out of the question instead of being shown as "0 g".
  if (plan.Project.Grams > 0) q["weight"] = fmt::format("{:.0f} g", plan.Project.Grams);
  return q;
}

// Resolves file within folder to a real path. Both sides have their links resolved before they are
// compared, so a link leading out of the folder is refused, and a folder that is itself reached
// through a link still matches.
base::Result<std::string> inside(const std::string& folder, const std::string& file) {
  if (file.empty() || file[0] == '/') return base::Fail("no file to print");
  auto top = base::fs::RealPath(folder);
  if (!top) return base::Fail(top.error());
  auto path = base::fs::RealPath(base::fs::Join(*top, file));
  if (!path) return base::Fail(fmt::format("{} is not in this work's folder any more", file));
  auto rel = base::fs::Rel(*top, *path);
  // Tests for "../" and not just "..", so a file named "..part.3mf" still counts as inside.
  if (!rel || *rel == ".." || base::StartsWith(*rel, "../")) {
    return base::Fail(fmt::format("{} is outside this work's folder", file));
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(fmt::format("{} is not a file", file));
  // Looks at the resolved path, so for a link it is the target's ending that counts.
  if (!base::EndsWith(base::ToLowerASCII(*path), ".3mf")) return base::Fail(fmt::format("{} is not a .3mf file", file));
  return *path;
}

namespace {

struct sliced {
  std::string rel;
  int64_t size;
  std::chrono::system_clock::time_point modified;
};

void walk(const std::string& top, const std::string& rel, int depth, std::vector<sliced>& out) {
  for (auto& n : base::fs::Names(rel.empty() ? top : top + "/" + rel)) {
    std::string childRel = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat does not follow links, so a link is neither a folder nor a regular file here. Linked
    // files are left out, and a link cycle cannot trap the walk.
    if (::lstat((top + "/" + childRel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The top is depth 0, so a/b/c/x.gcode.3mf is found, but a/b/c/d is not entered.
      if (n[0] == '.' || n == "node_modules" || n == "vendor" || depth >= 3) continue;
      walk(top, childRel, depth + 1, out);
    } else if (S_ISREG(st.st_mode) && base::EndsWith(base::ToLowerASCII(n), ".gcode.3mf")) {
      out.push_back({childRel, int64_t(st.st_size), base::platform::ModTime(st)});
    }
  }
}

}  // namespace

std::vector<api::Printable> findPrintables(const std::string& folder) {
  std::vector<sliced> found;
  // With an empty folder the joined paths would begin at "/", so the walk is skipped and the list
  // stays empty.
  if (!folder.empty()) walk(folder, "", 0, found);
  std::stable_sort(found.begin(), found.end(),
                   [](const sliced& a, const sliced& b) { return a.modified > b.modified; });
  std::vector<api::Printable> out;
  // The ten newest; files with equal times keep the order of the walk.
  for (size_t i = 0; i < found.size() && i < 10; ++i) out.push_back({found[i].rel, found[i].size});
  return out;
}

std::vector<std::string> printerNames(const config::Config& cfg) {
  std::vector<std::string> lines;
  for (auto& p : cfg.Printers) {
    std::string model = bambu::ModelOf(p.Serial, p.Model).Name;
    if (!base::StartsWith(model, "Bambu Lab")) model = "Bambu Lab " + model;
    lines.push_back(fmt::format("{} (a {})", base::Quote(p.Name), model));
  }
  return lines;
}

base::Result<config::Printer> AddPrinter(const base::Context& ctx, const config::Store& store, const std::string& host,
                                         const std::string& accessCode, const std::string& name,
                                         const std::string& modelCode, const bambu::Network& net) {
  std::string h(base::TrimSpace(host)), code(base::TrimSpace(accessCode));
  if (h.empty() || code.empty())
    return base::Fail("a printer needs its address and the access code shown on its screen");
  auto p = bambu::Identify(ctx, h, code, net);
  if (!p) return base::Fail(p.error());
  // Set before the name is chosen, so a printer without a given name is named after the model the
  // caller asked for, not the identified one.
  if (!modelCode.empty()) p->Model = modelCode;
  std::string chosen = base::TrimSpace(name).empty() ? bambu::ModelOf(p->Serial, p->Model).Name : name;
  return store.AddPrinter(chosen, p->Host, p->Serial, p->AccessCode, p->Model, p->CertPin);
}

}  // namespace ovrin::runner
