// The table of agents, finding their executables, and the record's operations.
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/program/internal.h"
#include "internal/program/opencode.h"
#include "internal/program/pi.h"

namespace ovrin::program {

namespace {

// The order of the pushes is the order in which the agents are reported, so a new record's
// position matters. A function left unset is allowed: Login, Run and Resume each check for it.
std::vector<Program> makeRegistry() {
  std::vector<Program> r;
  Program claude{.ID = "claude",
                 .Name = "Claude Code",
                 .command = "claude",
                 .places = {".claude/local"},
                 .help = "https://docs.anthropic.com/en/docs/claude-code/setup"};
  claude.login = claudeLogin;
  claude.run = runClaude;
  claude.resume = claudeArgs;
  r.push_back(std::move(claude));
  Program codex{.ID = "codex",
                .Name = "Codex",
                .command = "codex",
                .places = {},
                .help = "https://github.com/openai/codex#installation"};
  codex.login = codexLogin;
  codex.run = runCodex;
  codex.resume = codexArgs;
  r.push_back(std::move(codex));
  Program opencode{.ID = "opencode",
                   .Name = "OpenCode",
                   .command = "opencode",
                   .places = {".opencode/bin"},
                   .help = "https://opencode.ai/docs/#install"};
  opencode.login = openCodeLogin;
  opencode.run = runOpenCode;
  opencode.resume = openCodeArgs;
  // The other records leave env empty, so their command lines start directly with the executable.
  opencode.env = openCodeTerminalEnv;
  r.push_back(std::move(opencode));
  Program pi{.ID = "pi",
             .Name = "Pi",
             .command = "pi",
             .places = {},
             .help = "https://github.com/earendil-works/pi/tree/main/packages/coding-agent#readme"};
  pi.login = piLogin;
  pi.run = runPi;
  pi.resume = piArgs;
  r.push_back(std::move(pi));
  return r;
}

// A file that can be run: readable status (links followed), not a folder,
// some execute bit.
bool runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Node version folders of nvm, the most recently changed executable first.
std::vector<std::string> nvmCandidates(const std::string& home, const std::string& command) {
  std::vector<std::pair<std::string, long long>> found;
  glob_t g{};
  std::string pattern = base::fs::Join(home, ".nvm/versions/node/*/bin");
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string path = base::fs::Join(g.gl_pathv[i], command);
      struct stat st {};
      // A version folder without the command gets the lowest time and sorts last. It stays in the
      // list, and Find passes over it because it is not runnable.
      long long mtime = ::stat(path.c_str(), &st) == 0 ? (long long)st.st_mtime : LLONG_MIN;
      found.emplace_back(std::move(path), mtime);
    }
  }
  ::globfree(&g);
  // Newest first; the stable sort keeps glob's order among equal times.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.first));
  return out;
}

}  // namespace

// Stands in for an agent without a run or resume function. Err is always set, which Resume relies
// on when it dereferences it.
Outcome notYet(const std::string& name) {
  return Outcome{.SessionID = {},
                 .Result = {},
                 .Err = base::Error(fmt::format("this version of Ovrin Runner cannot run {} yet", name))};
}

// Built on the first call and not changed afterwards, so the pointers Get hands out stay valid and
// callers do not own them.
const std::vector<Program>& Registry() {
  static const std::vector<Program> registry = makeRegistry();
  return registry;
}

base::Result<const Program*> Get(const std::string& id) {
  // Both branches yield a temporary string, so id is copied here, and binding it to the const
  // reference keeps it alive to the end of the function.
  const std::string& want = id.empty() ? std::string("claude") : id;
  for (const auto& p : Registry()) {
    if (p.ID == want) return &p;
  }
  return base::Fail(fmt::format("this version of Ovrin Runner does not know {}; update it", base::errtext::Quote(id)));
}

base::Result<std::string> Program::Find() const {
  // A hit on the search path wins over all the folders below, and is made absolute as callers are
  // promised.
  if (auto found = base::proc::LookPath(command)) return base::fs::Absolute(*found);
  std::vector<std::string> candidates;
  auto home = base::fs::HomeDir();
  if (home) {
    // The order is the priority, since the first runnable candidate is returned. For opencode that
    // means .local/bin/opencode under the home folder, then .opencode/bin/opencode, then the
    // package managers' folders, the two system folders and last the nvm versions. Without a home
    // folder only the two system folders are tried.
    std::vector<std::string> folders = {".local/bin"};
    folders.insert(folders.end(), places.begin(), places.end());
    for (const char* f : {".bun/bin", ".volta/bin", ".npm-global/bin", "Library/pnpm", ".local/share/pnpm"}) {
      folders.emplace_back(f);
    }
    for (const auto& f : folders) candidates.push_back(base::fs::Join(base::fs::Join(*home, f), command));
  }
  candidates.push_back(base::fs::Join("/opt/homebrew/bin", command));
  candidates.push_back(base::fs::Join("/usr/local/bin", command));
  if (home) {
    for (auto& c : nvmCandidates(*home, command)) candidates.push_back(std::move(c));
  }
  for (const auto& c : candidates) {
    if (runnable(c)) return c;
  }
  return base::Fail(fmt::format("{} is not installed on this machine; see {}", Name, help));
}

std::string Program::Login(const base::Context& ctx, const std::string& binary) const {
  return login ? login(ctx, binary) : std::string();
}

Outcome Program::Run(const base::Context& ctx, const Request& req, const SessionFn& onSession,
                     const EventFn& onEvent) const {
  if (!run) return notYet(Name);
  // Calling an empty std::function throws, so missing callbacks become ones that do nothing and
  // the adapters need not test them.
  return run(ctx, req, onSession ? onSession : SessionFn([](const std::string&) {}),
             onEvent ? onEvent : EventFn([](const Event&) {}));
}

base::Result<std::vector<std::string>> Program::Resume(const base::Context& ctx, const std::string& binary,
                                                       const std::string& dir, const std::string& session,
                                                       bool isolated) const {
  if (!resume) return base::Fail(*notYet(Name).Err);
  // The arguments come first: if they fail, env is not asked at all. Either error is passed on
  // unchanged, and no partial command line is returned.
  auto args = resume(ctx, binary, dir, session, isolated);
  if (!args) return base::Fail(args.error());
  std::vector<std::string> line;
  std::vector<std::string> extra;
  if (env) {
    auto entries = env(ctx, binary, dir, isolated);
    if (!entries) return base::Fail(entries.error());
    extra = std::move(*entries);
  }
  // The env tool sets the entries for this one command without a shell. It takes NAME=value words
  // up to the first word without "=", which it runs, so the entries must precede the binary:
  // /usr/bin/env A=1 /path/opencode followed by the arguments. With no entries the binary itself
  // is the first word.
  if (!extra.empty()) {
    line.push_back("/usr/bin/env");
    line.insert(line.end(), extra.begin(), extra.end());
  }
  line.push_back(binary);
  line.insert(line.end(), args->begin(), args->end());
  return line;
}

}  // namespace ovrin::program
