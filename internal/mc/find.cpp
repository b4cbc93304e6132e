// Finding the terminal host program and the environment it runs in (mc.h).
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/mc/mc.h"

namespace ovrin::mc {

namespace {

constexpr const char* kDownload = "https://ovrin.app/morva-core";

#if defined(__aarch64__) || defined(__arm64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "x86_64";
#endif

// Follows symbolic links, so a dangling one is not usable. Directories are ruled out because they
// normally carry execute bits too; one execute bit, whoever it is for, is enough.
bool usable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string Core::Socket() const { return base::fs::Join(home, "terminal.sock"); }

std::vector<std::string> Core::Environment() const {
  // The terminals run agents and shells: like the agents, they get none of
  // the application's test settings nor its home.
  static const std::string_view dropped[] = {
      "MC_", "OVRIN_UI_PROBE=", "OVRIN_OPENER=", "OVRIN_TIMINGS=", "OVRIN_RUNNER_HOME="};
  std::vector<std::string> env;
  for (auto& e : base::proc::Environ()) {
    // Matches by prefix: "MC_" drops a whole family, while the entries ending in "=" drop just
    // that one variable.
    auto starts = [&](std::string_view d) { return base::StartsWith(e, d); };
    if (std::none_of(std::begin(dropped), std::end(dropped), starts)) env.push_back(e);
  }
  // Six characters of "ovrin-" and eight of the hash make 14, so the same home gives the same
  // session each time.
  std::string session = ("ovrin-" + base::Hex(base::Sha256(home))).substr(0, 14);
  // Added after the filter, which has removed inherited MC_ values that would otherwise stand
  // beside these.
  env.push_back("MC_SESSION=" + session);
  env.push_back("MC_SOCKET=" + Socket());
  return env;
}

base::Result<Core> FindFrom(const std::string& home, const std::string& self) {
  std::vector<std::string> candidates;
  if (!self.empty()) {
    // Links are resolved so that the search starts beside the real executable, not beside a link
    // to it.
    auto real = base::fs::RealPath(self);
    std::string dir = base::fs::DirName(real ? *real : self);
    candidates.push_back(base::fs::Join(dir, "morva-core"));
    candidates.push_back(
        base::fs::Join(dir, fmt::format("../Resources/morva-core/{}/Morva Core.app/Contents/MacOS/morva-core", kArch)));
  }
  if (auto found = base::proc::LookPath("morva-core")) candidates.push_back(*found);
  if (auto h = base::fs::HomeDir()) candidates.push_back(base::fs::Join(*h, ".local/bin/morva-core"));
  // Order decides: beside the executable, in the bundle, on the PATH, then under the user's home.
  for (auto& c : candidates) {
    if (usable(c)) return Core{c, home};
  }
  return base::Fail(fmt::format("terminals need morva-core on this machine; see {}", kDownload));
}

base::Result<Core> Find(const std::string& home) {
  auto self = base::proc::ExecutablePath();
  // An unknown executable path becomes empty, which skips the first two candidates.
  return FindFrom(home, self ? *self : "");
}

}  // namespace ovrin::mc
