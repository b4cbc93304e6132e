/*
 * Runs the login shell with a command that prints its PATH behind a marker, picks the marked line
 * out of the output and merges that path with the inherited one. useShellPath drives these steps
 * in turn. A failure in the shell or a missing marker comes back as nullopt, and PATH is then not
 * touched.
 */
#include "menubar/shell_path.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/context.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace ovrin::menubar {

namespace proc = base::proc;

namespace {
constexpr std::string_view kMarker = "OVRIN_PATH=";
// A login shell's chatter is small; the marker comes last.
constexpr size_t kMaxOutput = 1u << 20;
}  // namespace

std::optional<std::string> pathFromShellOutput(std::string_view out) {
  std::optional<std::string> path;
  for (const auto& raw : base::Split(out, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (base::StartsWith(line, kMarker) && line.size() > kMarker.size()) {
      path = std::string(line.substr(kMarker.size()));
    }
  }
  return path;
}

std::optional<std::string> shellPath(const std::string& shell, base::Duration limit) {
  proc::Spec spec;
  spec.path = shell;
  // -l and -i make the shell read its login and its interactive start-up files, as either may set
  // PATH.
  spec.args = {"-ilc", std::string(kShellPathCommand)};
  spec.stdinMode = proc::In::Null;
  spec.stdoutMode = proc::Out::Capture;
  spec.stderrMode = proc::Out::Null;
  spec.captureLimit = kMaxOutput;
  spec.newSession = true;
  // Output held open by something the shell left running is not waited for long.
  auto out = proc::Run(base::Context::Background(), spec, limit,
                       std::min<base::Duration>(limit, std::chrono::milliseconds(500)));
  if (!out || !out->exit.Ok()) return std::nullopt;
  return pathFromShellOutput(out->out);
}

std::string mergePaths(std::string_view shell, std::string_view inherited) {
  std::vector<std::string> entries = base::Split(shell, ':');
  for (auto& e : base::Split(inherited, ':')) {
    // Compares with the list as it grows, so repeats within inherited go too, while the shell's
    // own stay: "/a:/a" and "/b:/b" give "/a:/a:/b".
    if (e.empty() || std::find(entries.begin(), entries.end(), e) != entries.end()) continue;
    entries.push_back(e);
  }
  return base::Join(entries, ":");
}

void useShellPath(base::Duration limit) {
  const std::string shell = proc::Getenv("SHELL");
  if (shell.empty()) return;
  if (auto path = shellPath(shell, limit)) ::setenv("PATH", mergePaths(*path, proc::Getenv("PATH")).c_str(), 1);
}

}  // namespace ovrin::menubar
