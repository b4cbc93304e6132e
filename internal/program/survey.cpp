// Which agents are installed here and what keeps each from taking tasks: the
// runner's description of the machine and the panel's list of agents.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/program/internal.h"
#include "internal/program/opencode.h"
#include "internal/program/pi.h"

namespace ovrin::program {

namespace {

// Why an installed agent gave no login. Most can only be not logged in; an
// OpenCode or a Pi can also be one the runner cannot drive.
std::string whyNot(const Program& p, const base::Context& ctx, const std::string& binary) {
  if (p.ID == "opencode") {
    if (auto v = openCodeIsNew(ctx, binary); !v) return v.error().Text();
  }
  if (p.ID == "pi") {
    if (auto pkg = piPackageOf(binary); pkg && piTooOld(*pkg)) {
      return fmt::format("too old to drive ({} {}); install {}", pkg->name, pkg->version, kPiPackage);
    }
    std::vector<std::string> env = mergeEnv(environment(binary), piRunEnv(Request{.Binary = binary, .Isolated = true}));
    if (auto node = piNodeProblem(ctx, binary, env)) {
      std::string_view why = *node;
      if (base::StartsWith(why, "it ")) why.remove_prefix(3);
      return std::string(why);
    }
  }
  return "not logged in";
}

}  // namespace

std::vector<Installed> Survey(const base::Context& ctx) {
  const auto& registry = Registry();
  std::vector<std::optional<Installed>> found(registry.size());
  {
    base::Threads asking;
    for (size_t i = 0; i < registry.size(); ++i) {
      auto path = registry[i].Find();
      if (!path) continue;
      found[i] = Installed{.ID = registry[i].ID, .Name = registry[i].Name, .Path = *path, .Login = {}, .Why = {}};
      asking.Go([&, i] {
        Installed& f = *found[i];
        f.Login = registry[i].Login(ctx, f.Path);
        if (f.Login.empty()) f.Why = whyNot(registry[i], ctx, f.Path);
      });
    }
  }
  std::vector<Installed> out;
  for (auto& f : found) {
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace ovrin::program
