// The Pi adapter: the login check, one run in RPC mode with the runner's
// extension, the arguments that resume a session, and what the runner can
// tell about an installed Pi that cannot be driven (too old a package, too
// old a Node.js).
#include "internal/program/pi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace ovrin::program {

namespace {

// The first release that says both what became of a prompt ("disposition",
// since 0.99.0) and when its work is done ("agent_settled", since 0.80.4);
// without them a conversation would never end.
constexpr std::array<long, 3> kFirstDrivable = {0, 99, 0};
constexpr std::string_view kOldPackage = "@mariozechner/pi-coding-agent";
constexpr size_t kPackageLimit = 1 << 20;
constexpr size_t kListLimit = 1 << 20;
// How long the login check may take: Pi lists its models.
constexpr base::Duration kLoginLimit = std::chrono::seconds(30);
// How long a node may take to say its version.
constexpr base::Duration kNodeCheckLimit = std::chrono::seconds(5);

// "22.19.0" (a leading "v" or ">=" allowed) as three numbers; nothing when
// the text does not start with a version.
std::optional<std::array<long, 3>> versionOf(std::string_view text) {
  text = base::TrimSpace(text);
  if (base::StartsWith(text, ">=")) text = base::TrimSpace(text.substr(2));
  if (base::StartsWith(text, "v")) text.remove_prefix(1);
  std::array<long, 3> v{};
  for (size_t i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < text.size() && n < 9 && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    v[i] = std::stol(std::string(text.substr(0, n)));
    text.remove_prefix(n);
    if (i < 2) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  return v;
}

// The first bytes of a file (fewer when it is shorter or unreadable).
std::string fileStart(const std::string& path, size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t got = ::read(fd, out.data(), n);
  ::close(fd);
  out.resize(got > 0 ? size_t(got) : 0);
  return out;
}

bool runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The search path of an environment list.
std::string searchPath(const std::vector<std::string>& env) {
  std::string path;
  for (const auto& e : env) {
    if (base::StartsWith(e, "PATH=")) path = e.substr(5);
  }
  return path;
}

// Says a problem of an installed Pi in the log once per executable, since
// the login check runs again every few minutes.
void tellOnce(const std::string& binary, const std::string& text) {
  static base::Mutex mu;
  static std::set<std::string> told OVRIN_GUARDED_BY(mu);
  {
    base::MutexLock l(mu);
    if (!told.insert(binary + "\n" + text).second) return;
  }
  base::Log(text);
}

std::optional<std::string> tooOldAt(const std::string& binary) {
  auto pkg = piPackageOf(binary);
  if (!pkg) return std::nullopt;
  return piTooOld(*pkg);
}

// The search path with Pi's own folder first when a node sits beside Pi
// (an nvm or Homebrew install): that is the node Pi was installed with.
std::optional<std::string> ownNodePath(const std::string& binary) {
  std::string folder = base::fs::DirName(binary);
  if (!runnable(base::fs::Join(folder, "node"))) return std::nullopt;
  return "PATH=" + folder + ":" + searchPath(environment(binary));
}

}  // namespace

std::optional<piPackage> piPackageOf(const std::string& binary) {
  auto real = base::fs::RealPath(binary);
  if (!real) return std::nullopt;
  std::string folder = base::fs::DirName(*real);
  for (int up = 0; up < 4; ++up) {
    auto text = base::fs::ReadFile(base::fs::Join(folder, "package.json"), kPackageLimit);
    if (text) {
      json j = json::parse(*text, nullptr, false);
      std::string name;
      if (j.is_object() && j.contains("name") && j["name"].is_string()) name = j["name"].get<std::string>();
      if (base::EndsWith(name, "/pi-coding-agent") || name == "pi-coding-agent") {
        piPackage pkg{.name = name, .version = {}, .node = {}};
        if (j.contains("version") && j["version"].is_string()) pkg.version = j["version"].get<std::string>();
        if (j.contains("engines") && j["engines"].is_object() && j["engines"].contains("node") &&
            j["engines"]["node"].is_string()) {
          std::string need = j["engines"]["node"].get<std::string>();
          if (auto v = versionOf(need); v && base::StartsWith(base::TrimSpace(need), ">=")) {
            pkg.node = fmt::format("{}.{}.{}", (*v)[0], (*v)[1], (*v)[2]);
          }
        }
        return pkg;
      }
    }
    std::string parent = base::fs::DirName(folder);
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return std::nullopt;
}

std::optional<std::string> piTooOld(const piPackage& pkg) {
  auto v = versionOf(pkg.version);
  if (pkg.name != kOldPackage && v && *v >= kFirstDrivable) return std::nullopt;
  if (pkg.name != kOldPackage && !v) return std::nullopt;  // a version it does not give says nothing
  return fmt::format("it is too old to drive ({} {}), so nothing was started. Install {} and try again", pkg.name,
                     pkg.version, kPiPackage);
}

std::optional<std::string> piNodeProblem(const base::Context& ctx, const std::string& binary,
                                         const std::vector<std::string>& env) {
  auto real = base::fs::RealPath(binary);
  if (!real) return std::nullopt;
  std::string first = base::FirstLine(fileStart(*real, 256));
  if (!base::StartsWith(first, "#!") || first.find("node") == std::string::npos) return std::nullopt;
  auto pkg = piPackageOf(binary);
  std::string need = pkg ? pkg->node : "";

  std::string node;
  for (const auto& folder : base::Split(searchPath(env), ':')) {
    if (folder.empty()) continue;
    if (runnable(base::fs::Join(folder, "node"))) {
      node = base::fs::Join(folder, "node");
      break;
    }
  }
  if (node.empty())
    return fmt::format("it needs Node.js{}, and there is none on its search path",
                       need.empty() ? "" : " " + need + " or newer");
  if (need.empty()) return std::nullopt;
  auto out = base::proc::Run(
      ctx,
      {.path = node, .args = {"--version"}, .env = env, .stdoutMode = base::proc::Out::Capture, .captureLimit = 256},
      kNodeCheckLimit);
  if (!out || !out->exit.Ok()) return std::nullopt;
  auto have = versionOf(out->out);
  if (!have || *have >= *versionOf(need)) return std::nullopt;
  return fmt::format("it needs Node.js {} or newer, and {} (the node on its search path) is {}", need, node,
                     base::TrimSpace(out->out));
}

std::string piLogin(const base::Context& ctx, const std::string& binary) {
  if (auto old = tooOldAt(binary)) {
    tellOnce(binary, fmt::format("Pi at {}: {}", binary, *old));
    return "";
  }
  std::vector<std::string> env = environment(binary);
  if (auto path = ownNodePath(binary)) env = mergeEnv(env, {*path});
  auto out = base::proc::Run(ctx,
                             {.path = binary,
                              .args = {"--no-extensions", "--no-mcp", "--offline", "--list-models"},
                              .env = env,
                              .stdoutMode = base::proc::Out::Capture,
                              .captureLimit = kListLimit},
                             kLoginLimit);
  if (!out) return "";
  if (!out->exit.Ok()) {
    if (auto why = piNodeProblem(ctx, binary, env))
      tellOnce(binary, fmt::format("Pi at {} cannot start: {}", binary, *why));
    return "";
  }
  std::string_view models = base::TrimSpace(out->out);
  return models.find('\n') == std::string_view::npos ? "" : "Own provider";
}

base::Result<std::vector<std::string>> piArgs(const base::Context&, const std::string&, const std::string&,
                                              const std::string& session, bool isolated) {
  std::vector<std::string> args = {"--session", session};
  if (isolated) args.insert(args.end(), {"--no-extensions", "--no-mcp", "--no-approve"});
  return args;
}

std::vector<std::string> piRunArgs(const Request& req, const std::string& extension, const std::string& context) {
  std::vector<std::string> args = {"--mode", "rpc", "--extension", extension, "--append-system-prompt", context};
  if (req.Isolated) args.insert(args.end(), {"--no-extensions", "--no-mcp", "--no-approve"});
  if (!req.SessionID.empty()) args.insert(args.end(), {"--session", req.SessionID});
  return args;
}

std::vector<std::string> piRunEnv(const Request& req) {
  std::vector<std::string> env;
  if (!req.Isolated) {
    env.push_back("OVRIN_MCP_URL=" + req.MCPURL);
    env.push_back("OVRIN_TASK_TOKEN=" + req.Token);
  }
  if (auto path = ownNodePath(req.Binary)) env.push_back(std::move(*path));
  return env;
}

Outcome runPi(const base::Context& ctx, const Request& req, const SessionFn& onSession, const EventFn& onEvent) {
  auto failed = [](base::Error e) { return Outcome{.SessionID = {}, .Result = {}, .Err = std::move(e)}; };
  const std::string extension = base::fs::Join(req.Private, "ovrin-runner.js");
  const std::string context = base::fs::Join(req.Private, "context.md");
  if (auto w = writeContext(req); !w) return failed(w.error());
  if (auto w = writePrivate(extension, piExtension()); !w) return failed(w.error());
  if (auto old = tooOldAt(req.Binary)) return failed(base::Error("Pi: " + *old));

  conversation c{.req = req,
                 .args = piRunArgs(req, extension, context),
                 .extraEnv = piRunEnv(req),
                 .input = {},
                 .start = [](const Send& send) { send(piStream::Start()); },
                 .onLine = {},
                 .stop = [] { return std::optional<json>(piStream::Stop()); },
                 .stopSignal = 0};
  auto [questions, endQuestions] = base::WithCancel(ctx);
  Outcome out;
  std::optional<base::Error> err;
  {
    piStream stream(req, questions, onSession, onEvent);
    c.onLine = [&stream](std::string_view line, const Send& send) { return stream.Line(line, send); };
    err = talk(ctx, "Pi", c);
    endQuestions();  // before the stream waits for its questions
    out = stream.Result();
  }
  if (!err) return out;
  out.Err = *err;
  if (!ctx.Err()) {
    // Pi written for a newer Node.js dies at once with a syntax error; say why.
    std::vector<std::string> extra = req.Env;
    extra.insert(extra.end(), c.extraEnv.begin(), c.extraEnv.end());
    if (auto why = piNodeProblem(ctx, req.Binary, mergeEnv(environment(req.Binary), extra))) {
      out.Err = base::Error("Pi stopped early: " + *why);
    }
  }
  return out;
}

}  // namespace ovrin::program
