#include "internal/runner/printers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/text.h"
#include "internal/runner/runner.h"

namespace ovrin::runner {

void printers::sync(const base::Context&, const std::vector<config::Printer>&) {}

std::vector<api::Device> printers::devices() const { return {}; }

bool printers::watching(const std::string&) const { return false; }

namespace {

struct sliced {
  std::string rel;
  int64_t size;
  std::chrono::system_clock::time_point modified;
};

void walk(const std::string& top, const std::string& rel, int depth, std::vector<sliced>& out) {
  std::string dir = rel.empty() ? top : top + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    std::string childRel = rel.empty() ? n : rel + "/" + n;
    struct stat st{};
    if (::lstat((top + "/" + childRel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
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
  if (!folder.empty()) walk(folder, "", 0, found);
  std::stable_sort(found.begin(), found.end(), [](const sliced& a, const sliced& b) { return a.modified > b.modified; });
  std::vector<api::Printable> out;
  for (size_t i = 0; i < found.size() && i < 10; ++i) out.push_back({found[i].rel, found[i].size});
  return out;
}

std::vector<std::string> printerNames(const config::Config& cfg) {
  std::vector<std::string> lines;
  for (auto& p : cfg.Printers) lines.push_back(fmt::format("{} (a Bambu Lab printer)", base::Quote(p.Name)));
  return lines;
}

// ---- the runner's side

void Runner::reportDevices(const base::Context& ctx) {
  std::optional<std::vector<api::Device>> lastSent;
  std::optional<base::Clock::time_point> sentAt;
  while (ctx.Sleep(timings_.devicesInterval)) {
    auto cfg = store_.Load();
    if (!cfg || !cfg->Paired()) continue;
    printers_.sync(ctx, cfg->Printers);
    auto list = printers_.devices();
    update([&](runner::State& s) { s.Printers = list; });
    auto now = base::Clock::now();
    bool send = !lastSent || !sentAt || now - *sentAt > timings_.describeAge;
    if (!send) {
      auto blank = [](std::vector<api::Device> v) {
        for (auto& d : v) d.Progress = d.RemainingMinutes = d.Layer = d.TotalLayers = std::nullopt;
        return v;
      };
      if (blank(list) != blank(*lastSent)) {
        send = true;
      } else if (list != *lastSent) {
        send = now - *sentAt > std::chrono::seconds(60);
      }
    }
    if (!send) continue;
    api::Client client(cfg->Server, cfg->Token);
    auto r = client.Devices(ctx, list);
    if (r) {
      lastSent = list;
      sentAt = now;
    } else if (!ctx.IsDone()) {
      base::Logf("the printers could not be reported: {}", r.error().Text());
    }
  }
}

api::Outcome Runner::print(const base::Context&, const api::Client&, reporter&, const config::Config&,
                           const api::Task& task) {
  if (task.Isolated) return earlyFailure(task, "work on a page somebody else wrote does not print");
  if (!printers_.watching(task.Device)) return earlyFailure(task, "this printer is no longer set up on this machine");
  return earlyFailure(task, "this version of Ovrin Runner cannot print yet; update it");
}

}  // namespace ovrin::runner
