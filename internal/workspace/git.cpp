// The git runner every git call of the runner goes through, and what git says
// of a folder.
#include <csignal>
#include <string_view>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/workspace/git_run.h"
#include "internal/workspace/workspace.h"

namespace ovrin::workspace {

namespace {

namespace proc = base::proc;

// Enough of git's standard error for its message; a runaway stream of
// warnings is cut to its end, where the fatal line is.
constexpr size_t kStderrTail = 64 * 1024;

// Lines git writes to say how far it got; they are no part of a failure.
bool progressLine(std::string_view line) {
  for (std::string_view p :
       {"Preparing worktree", "HEAD is now at", "Updating files:", "Cloning into", "done.", "Submodule path",
        "Submodule '", "Checking out files:", "Receiving objects:", "Resolving deltas:", "remote: ",
        "Enumerating objects:", "Counting objects:", "Compressing objects:"}) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

std::string trimLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::string gitMessage(std::string_view stderrText) {
  // Progress is redrawn with carriage returns; each part is a line of its own.
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (size_t i = 0; i <= stderrText.size(); ++i) {
    if (i == stderrText.size() || stderrText[i] == '\n' || stderrText[i] == '\r') {
      auto line = base::TrimSpace(stderrText.substr(from, i - from));
      if (!line.empty()) lines.push_back(line);
      from = i + 1;
    }
  }
  // From git's first "fatal:" or "error:" line on, without its hints: that
  // is what went wrong. Without one, whatever is not progress.
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("fatal:") || lines[i].starts_with("error:")) {
      first = i;
      break;
    }
  }
  std::string out;
  for (size_t i = first == lines.size() ? 0 : first; i < lines.size(); ++i) {
    if (lines[i].starts_with("hint:") || progressLine(lines[i])) continue;
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

base::Error gitError(const std::string& stderrText, const base::Error* runError) {
  auto msg = gitMessage(stderrText);
  if (!msg.empty()) return base::Error("git: " + msg);
  if (runError) return base::Wrap(*runError, "git: ");
  return base::Error("git: failed");
}

proc::Spec gitSpec(const std::string& dir, const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.path = "git";
  spec.args = {"-c", "core.hooksPath=/dev/null"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = dir;
  // Drop inherited values of the two settings: with a name twice in the
  // environment the first one wins, so appending alone would not be enough.
  std::vector<std::string> env;
  for (auto& e : proc::Environ()) {
    std::string_view v = e;
    if (v.starts_with("GIT_TERMINAL_PROMPT=") || v.starts_with("GIT_OPTIONAL_LOCKS=")) continue;
    env.push_back(e);
  }
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_OPTIONAL_LOCKS=0");
  spec.env = std::move(env);
  spec.stdoutMode = proc::Out::Capture;
  spec.stderrMode = proc::Out::Tail;
  spec.tailLimit = kStderrTail;
  return spec;
}

base::Result<gitRun> gitRaw(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                            base::Duration grace) {
  auto spec = gitSpec(dir, args);
  // A stopped git is asked to end, so that it removes its lock files; only
  // one that has not ended within the grace is killed outright.
  spec.grace = grace;
  auto out = proc::Run(ctx, std::move(spec));
  if (!out) return base::Fail(gitError("", &out.error()));
  return gitRun{out->exit, std::move(out->out), std::move(out->err)};
}

base::Result<std::string> git(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                              base::Duration grace) {
  auto run = gitRaw(ctx, dir, args, grace);
  if (!run) return base::Fail(run.error());
  if (!run->exit.Ok()) {
    base::Error exitErr(run->exit.Text());
    return base::Fail(gitError(run->err, &exitErr));
  }
  return trimLineFeeds(std::move(run->out));
}

bool printsAnything(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  auto out = git(ctx, dir, args);
  return out && !base::TrimSpace(*out).empty();
}

base::Result<std::string> gitCapped(const base::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args, size_t limit, base::Duration grace) {
  auto spec = gitSpec(dir, args);
  spec.stdoutMode = proc::Out::Pipe;
  auto started = proc::Process::Start(std::move(spec));
  if (!started) return base::Fail(gitError("", &started.error()));
  auto& p = **started;

  std::string out;
  std::string buf(64 * 1024, '\0');
  bool cut = false, ended = false;
  for (;;) {
    ssize_t n = proc::ReadFd(p.StdoutFd(), buf.data(), buf.size(), ctx.Done());
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    size_t room = limit - out.size();
    if (size_t(n) > room) {
      out.append(buf, 0, room);
      cut = true;
      break;
    }
    out.append(buf, 0, size_t(n));
  }
  // Past the cap (or stopped early): git has nothing more to tell us.
  p.CloseStdout();
  auto exit = ended ? p.Wait() : p.Stop(grace);
  p.Drain(std::chrono::seconds(5));
  if (!cut && !ended) {
    // Stopped by the context (or a read error) before the end: never pass a
    // partial diff off as the whole one.
    base::Error err = ctx.Err().value_or(base::Error("reading its output failed"));
    return base::Fail(gitError("", &err));
  }
  if (cut) return out;
  if (!exit.Ok()) {
    base::Error exitErr(exit.Text());
    return base::Fail(gitError(p.Stderr(), &exitErr));
  }
  return trimLineFeeds(std::move(out));
}

base::Result<GitFolder> InGit(const base::Context& ctx, const std::string& folder, base::Duration limit) {
  auto [look, done] = base::WithTimeout(ctx, limit);
  // One git for everything: these questions are answered inside a git
  // folder too, and the last one fails there, which tells it apart.
  auto run = gitRaw(look, folder,
                    {"rev-parse", "--is-bare-repository", "--is-inside-git-dir", "--path-format=absolute", "--git-dir",
                     "--git-common-dir", "--show-prefix", "--show-toplevel"});
  done();
  if (!run) return base::Fail(run.error());
  // Keep empty lines: the prefix is empty at the top of the tree.
  std::vector<std::string> lines = base::Split(run->out, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() >= 2 && (lines[0] == "true" || lines[1] == "true")) {
    if (lines[0] == "true") {
      return base::Fail(
          "this folder is a bare git repository, which has no files to work on; allow a checkout of it "
          "instead");
    }
    return base::Fail("this folder is inside a repository's git folder; allow the repository's own folder instead");
  }
  if (!run->exit.Ok()) {
    if (run->err.find("not a git repository") != std::string::npos) return GitFolder{};
    base::Error exitErr(run->exit.Text());
    return base::Fail(gitError(run->err, &exitErr));
  }
  if (lines.size() != 6) return base::Fail("git: rev-parse answered " + base::Quote(base::Clip(run->out, 200)));
  GitFolder at;
  at.Git = true;
  at.GitDir = base::fs::Clean(lines[2]);
  at.CommonDir = base::fs::Clean(lines[3]);
  at.Prefix = lines[4];
  at.Top = base::fs::Clean(lines[5]);
  return at;
}

}  // namespace ovrin::workspace
