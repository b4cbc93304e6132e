// The git runner every git call of the runner goes through.
#include <csignal>
#include <string_view>

#include "internal/base/text.h"
#include "internal/workspace/git_run.h"
#include "internal/workspace/workspace.h"

namespace ovrin::workspace {

namespace {

namespace proc = base::proc;

// Enough of git's standard error for its message; a runaway stream of
// warnings is cut to its end, where the fatal line is.
constexpr size_t kStderrTail = 64 * 1024;

base::Error gitError(const std::string& stderrText, const base::Error* runError) {
  auto msg = base::TrimSpace(stderrText);
  if (!msg.empty()) return base::Error("git: " + std::string(msg));
  if (runError) return base::Wrap(*runError, "git: ");
  return base::Error("git: failed");
}

std::string trimLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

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
  spec.stdout_mode = proc::Out::Capture;
  spec.stderr_mode = proc::Out::Tail;
  spec.tail_limit = kStderrTail;
  return spec;
}

base::Result<std::string> git(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  auto out = proc::Run(ctx, gitSpec(dir, args));
  if (!out) return base::Fail(gitError("", &out.error()));
  if (!out->exit.Ok()) {
    base::Error exitErr(out->exit.Text());
    return base::Fail(gitError(out->err, &exitErr));
  }
  return trimLineFeeds(std::move(out->out));
}

base::Result<std::string> gitCapped(const base::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args, size_t limit) {
  auto spec = gitSpec(dir, args);
  spec.stdout_mode = proc::Out::Pipe;
  auto started = proc::Process::Start(std::move(spec));
  if (!started) return base::Fail(gitError("", &started.error()));
  auto& p = **started;
  auto kill = p.SignalOnDone(ctx);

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
  if (!ended) p.SignalGroup(SIGKILL);
  p.CloseStdout();
  auto exit = p.Wait();
  kill.Release();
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

}  // namespace ovrin::workspace
