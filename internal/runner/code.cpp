// Working a code task: admitting it (its folder, its agent, its locks), its
// workspace and private folder, GitHub access, the agent's run, and the
// outcome with the committed changes, sliced files and pictures.

#include <utility>

#include <fmt/format.h>

#include "internal/approve/approve.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/githubcred/githubcred.h"
#include "internal/mc/mc.h"
#include "internal/program/program.h"
#include "internal/runner/internal.h"

namespace ovrin::runner {

namespace {

constexpr size_t kErrorLimit = 20000;
constexpr size_t kResultLimit = 200000;
constexpr size_t kDiffLimit = 500000;

// Whether git says the folder is in a repository's working tree; a folder
// git could not answer for counts as outside, which only makes its tasks
// take turns.
bool isGitFolder(const base::Context& ctx, const std::string& folder) {
  auto at = workspace::InGit(ctx, folder);
  return at && at->Git;
}

// Makes the task's private folder, removed with everything in it when the
// task lets go of what it holds.
base::Result<std::string> privateFolder(const std::string& home, codeHold& hold) {
  auto priv = base::fs::MakeTempDir(home, "task-");
  if (!priv) return base::Fail(priv.error());
  hold.priv = base::Registration([dir = *priv] { (void)base::fs::RemoveAll(dir); });
  return *priv;
}

// Starts the credential bridge when the task lists GitHub owners: git then
// asks this executable, which asks the bridge, which mints through the
// service. A bridge that cannot start is logged and the task goes on without.
void shareGitHub(const base::Context& ctx, const api::Client& client, const api::Task& task, reporter& rep,
                 const std::string& priv, codeHold& hold) {
  auto self = base::proc::ExecutablePath();
  if (task.Isolated || task.GitHubOwners.empty() || !self) return;
  githubcred::Minter mint = [client, id = task.ID](const base::Context& c,
                                                   const std::string& repo) -> base::Result<githubcred::Token> {
    auto t = client.GitHubToken(c, id, repo);
    if (!t) return base::Fail(t.error());
    return githubcred::Token{t->Token, t->ExpiresAt, t->Repository};
  };
  auto started = githubcred::Start(
      ctx, priv, mint, [&rep](const std::string& repo) { rep.add("notice", "Shared GitHub access for " + repo); });
  if (!started) {
    base::Logf("task {} github credential bridge could not start: {}", task.ID, started.error().Text());
    return;
  }
  hold.bridge = std::move(*started);
  hold.env = githubcred::GitEnv(base::proc::Environ(), *self, hold.bridge->SocketPath(), task.GitHubOwners);
  hold.bridgeClose = base::Registration([bridge = hold.bridge.get()] { (void)bridge->Close(); });
}

// What the run gives the task's outcome; a stopped or failed run is failed.
api::Outcome outcomeOf(const program::Outcome& run, const api::Task& task) {
  api::Outcome out;
  out.Status = "succeeded";
  out.SessionID = run.SessionID.empty() ? task.SessionID : run.SessionID;
  out.Result = base::Clip(run.Result, kResultLimit);
  if (run.Err) {
    out.Status = "failed";
    out.Error = base::Clip(run.Err->Text(), kErrorLimit);
  }
  return out;
}

// Commits the changes, even for a stopped or failed run, with a time limit of
// its own; the branch and diff go into the outcome.
void commit(const base::Context& ctx, base::Duration limit, workspace::Workspace& ws, const api::Task& task,
            reporter& rep, api::Outcome& out) {
  auto [commitCtx, endCommit] = base::WithTimeout(base::WithoutCancel(ctx), limit);
  auto saved = ws.Save(commitCtx, fmt::format("Ovrin task {}: {}", task.ID, base::FirstLine(task.Prompt)));
  if (!saved) {
    rep.add("notice", "The changes could not be committed and are still in " + ws.Dir + ": " + saved.error().Text());
  } else {
    for (auto& notice : saved->Notices) rep.add("notice", notice);
    if (!saved->Diff.empty()) {
      out.Branch = saved->Branch;
      out.Diff = base::Clip(saved->Diff, kDiffLimit);
    }
  }
  endCommit();
}

}  // namespace

base::Result<admitted> Runner::engine::admitCode(const base::Context& ctx, const config::Config& cfg,
                                                 const api::Task& task, codeHold& hold) {
  auto folder = folderPath(cfg, task);
  if (!folder) return base::Fail(folder.error());
  auto prog = program::Get(task.Program);
  if (!prog) return base::Fail(prog.error());
  auto binary = (*prog)->Find();
  if (!binary) return base::Fail(binary.error());

  // One task at a time in a folder outside git.
  if (!folder->empty() && !isGitFolder(ctx, *folder)) {
    while (!claimFolder(*folder)) {
      if (!ctx.Sleep(timings.folderRetry)) return base::Fail(*ctx.Err());
    }
    // The engine outlives its tasks' holds: run joins every task thread.
    hold.folder = base::Registration([this, path = *folder] { releaseFolder(path); });
  }

  // One task at a time per thread, and not while it is open in a terminal.
  const std::string home = store.Dir();
  auto threadLock = workspace::LockThread(home, task.ThreadID);
  if (!threadLock) return base::Fail(threadLock.error());
  hold.thread = base::Registration(*threadLock);
  auto live = mc::IsLive(ctx, home, fmt::format("thread-{}", task.ThreadID));
  if (!live) return base::Fail(live.error());
  if (*live) return base::Fail("this work is open in a terminal; end it there with /exit, then send this again");
  return admitted{.folder = *folder, .program = *prog, .binary = *binary};
}

api::Outcome Runner::engine::doCode(const base::Context& loop, const base::Context& ctx, const api::Client& client,
                                    reporter& rep, const config::Config& cfg, const api::Task& task,
                                    std::string& worktree) {
  codeHold hold;
  auto in = admitCode(ctx, cfg, task, hold);
  if (!in) return earlyFailure(task, in.error().Text());
  auto ws = prepare(ctx, cfg.Server, in->folder, task);
  if (!ws) return earlyFailure(task, ws.error().Text());
  if (!ws->Notice.empty()) rep.add("notice", ws->Notice);
  worktree = ws->root;
  auto priv = privateFolder(store.Dir(), hold);
  if (!priv) return earlyFailure(task, priv.error().Text());
  shareGitHub(ctx, client, task, rep, *priv, hold);

  auto pics = newPictures(client, task.ID, rep, timings.pictures, loop);
  auto start = std::chrono::system_clock::now();
  program::Request req;
  req.Binary = in->binary;
  req.Dir = ws->Dir;
  req.Private = *priv;
  req.Prompt = task.Prompt;
  req.SessionID = task.SessionID;
  req.Context = systemContext(*ws, task.Isolated, hold.bridge != nullptr, printerNames(cfg));
  req.Server = cfg.Server;
  req.Token = task.Token;
  req.MCPURL = task.MCPURL;
  req.Isolated = task.Isolated;
  req.Env = hold.env;
  req.Timings = timings.agents;
  req.Ask = approve::MakeAsker(api::Client(cfg.Server, task.Token), timings.approvalPoll);
  program::Outcome run = in->program->Run(
      ctx, req, [&rep](const std::string& session) { rep.session(session); },
      [&rep, &pics](const program::Event& ev) {
        if (ev.Picture) {
          pics->add(ev.Body, ev.Picture);
        } else {
          rep.add(ev.Kind, ev.Body);
        }
      });

  api::Outcome out = outcomeOf(run, task);
  commit(ctx, timings.commitLimit, *ws, task, rep, out);
  if (!cfg.Printers.empty()) out.Printables = findPrintables(ws->Dir);
  // Pictures the agent left in the folder.
  for (auto& rel : findPictures(ws->Dir, start, timings.pictures)) pics->add(rel, "", base::fs::Join(ws->Dir, rel));
  pics->close();
  ws->Touch();
  return out;
}

}  // namespace ovrin::runner
