// The agent environment, environment merging, the context file and the
// bounded tail of an agent's error output.
#include <sys/stat.h>

#include <unordered_map>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/program/internal.h"

namespace ovrin::program {

namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// Written beside and renamed over, so that a file that was there before with a
// wider mode never holds the new content (a task token, say) for a moment.
base::Result<void> writePrivate(const std::string& path, std::string_view data) {
  return base::fs::WriteAtomic(path, data, ".private-", 0600);
}

base::Result<void> writeContext(const Request& req) {
  return writePrivate(base::fs::Join(req.Private, "context.md"), req.Context);
}

std::string labelWith(std::string name, std::string_view input, std::initializer_list<std::string_view> keys) {
  namespace rj = base::json;
  rj::Value root;
  if (!rj::Parse(input, root) || root.kind() != rj::Kind::Object) return name;
  std::vector<rj::Value> found(keys.size());
  rj::Members(root, [&](std::string_view key, rj::Value v) {
    size_t i = 0;
    for (auto k : keys) {
      if (key == k) found[i] = v;
      ++i;
    }
    return true;
  });
  for (const auto& v : found) {
    if (v.kind() != rj::Kind::String) continue;
    std::string text = rj::Decode(v);
    if (!text.empty()) return name + ": " + text;
  }
  return name;
}

std::vector<std::string> environment(const std::string& binary) {
  // Besides the search path and Claude Code's own variables, the
  // application's settings for its tests and its home are none of an
  // agent's business: with them an agent could find the panel's probe (and
  // press its buttons) or the runner's configuration.
  static const std::vector<std::string_view> dropped = {"PATH",
                                                        "CLAUDECODE",
                                                        "CLAUDE_CODE_SSE_PORT",
                                                        "CLAUDE_CODE_ENTRYPOINT",
                                                        "CLAUDE_CODE_SESSION_ID",
                                                        "CLAUDE_CODE_CHILD_SESSION",
                                                        "OVRIN_UI_PROBE",
                                                        "OVRIN_OPENER",
                                                        "OVRIN_TIMINGS",
                                                        "OVRIN_RUNNER_HOME"};
  std::vector<std::string> env;
  for (auto& e : base::proc::Environ()) {
    if (std::find(dropped.begin(), dropped.end(), nameOf(e)) == dropped.end()) env.push_back(std::move(e));
  }
  std::vector<std::string> folders = {base::proc::Getenv("PATH"), base::fs::DirName(binary)};
  // Without a known home folder the entry would be relative to wherever the
  // agent works, which would let a task's files stand in for programs.
  if (auto home = base::fs::HomeDir(); home && !home->empty()) folders.push_back(base::fs::Join(*home, ".local/bin"));
  for (const char* f : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) folders.emplace_back(f);
  std::string path = base::Join(folders, ":");
  size_t first = path.find_first_not_of(':');
  path = first == std::string::npos ? std::string() : path.substr(first);
  while (!path.empty() && path.back() == ':') path.pop_back();
  env.push_back("PATH=" + path);
  return env;
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  if (extra.empty()) return base;
  std::vector<std::string> out = base;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].find('=') != std::string::npos) index[std::string(nameOf(out[i]))] = i;
  }
  for (const auto& e : extra) {
    if (e.find('=') == std::string::npos) continue;
    std::string name(nameOf(e));
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = e;
    } else {
      index[name] = out.size();
      out.push_back(e);
    }
  }
  return out;
}

size_t tail::Write(std::string_view data) {
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
  } else {
    buf_.append(data);
    if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
  }
  return data.size();
}

}  // namespace ovrin::program
