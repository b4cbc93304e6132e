#include "internal/mc/mc.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/platform.h"
#include "internal/base/proc.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace ovrin::mc {

namespace {

constexpr const char* kDownload = "https://ovrin.app/morva-core";

bool usable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program's environment: the runner's own without MC_ variables, plus
// the session name and socket derived from the home folder.
std::vector<std::string> environment(const Core& core) {
  std::vector<std::string> env;
  for (auto& e : base::proc::Environ()) {
    if (!base::StartsWith(e, "MC_")) env.push_back(e);
  }
  std::string session = ("ovrin-" + base::Hex(base::Sha256(core.home))).substr(0, 14);
  env.push_back("MC_SESSION=" + session);
  env.push_back("MC_SOCKET=" + core.Socket());
  return env;
}

}  // namespace

std::string Core::Socket() const { return base::fs::Join(home, "terminal.sock"); }

base::Result<Core> Find(const std::string& home) {
  std::vector<std::string> candidates;
  if (auto self = base::proc::ExecutablePath()) {
    std::string dir = base::fs::DirName(*self);
    candidates.push_back(base::fs::Join(dir, "morva-core"));
    candidates.push_back(base::fs::Join(dir, fmt::format("../Resources/morva-core/{}/Morva Core.app/Contents/MacOS/morva-core", base::BuildTarget().machine)));
  }
  if (auto found = base::proc::LookPath("morva-core")) candidates.push_back(*found);
  if (auto h = base::fs::HomeDir()) candidates.push_back(base::fs::Join(*h, ".local/bin/morva-core"));
  for (auto& c : candidates) {
    if (usable(c)) return Core{c, home};
  }
  return base::Fail(fmt::format("terminals need morva-core on this machine; see {}", kDownload));
}

base::Result<bool> IsLive(const base::Context&, const std::string& home, const std::string& name) {
  auto core = Find(home);
  if (!core) return false;
  if (!base::fs::Exists(core->Socket())) return false;
  return base::Fail(fmt::format("cannot tell whether {} is open: this version of Ovrin Runner cannot talk to morva-core yet",
                                base::Quote(name)));
}

base::Result<void> Stop(const std::string& home) {
  auto core = Find(home);
  if (!core || !base::fs::Exists(core->Socket())) return base::Ok();
  base::proc::Spec spec{.path = core->binary, .args = {"server", "stop"}, .env = environment(*core)};
  spec.stderr_mode = base::proc::Out::Capture;
  auto out = base::proc::Run(base::Context::Background(), spec, std::chrono::seconds(30));
  if (!out) return base::Fail(out.error());
  if (!out->exit.Ok()) {
    std::string why(base::TrimSpace(out->err));
    return base::Fail("morva-core: " + (why.empty() ? out->exit.Text() : why));
  }
  return base::Ok();
}

}  // namespace ovrin::mc
