// The printers in the runner's work: reporting them to the service, and print
// tasks (check the file, ask the user, upload, start).

#include <fmt/format.h>

#include "internal/approve/approve.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/runner/internal.h"
#include "internal/workspace/workspace.h"

namespace ovrin::runner {

// Runs until ctx ends. Each tick loads the configuration afresh, so printers added or removed
// since the last one are picked up by sync without a restart.
void Runner::engine::reportDevices(const base::Context& ctx) {
  deviceSends sends{timings.devicesRefresh, timings.devicesProgress};
  while (ctx.Sleep(timings.devicesInterval)) {
    auto cfg = store.Load();
    if (!cfg || !cfg->Paired()) continue;
    registry.sync(ctx, cfg->Printers);
    auto list = registry.devices();
    // The runner's own state gets the list on every tick that comes this far, including those
    // where due holds back the report to the service.
    update([&](runner::State& s) { s.Printers = list; });
    auto now = base::Clock::now();
    if (!sends.due(list, now)) continue;
    api::Client client(cfg->Server, cfg->Token);
    if (auto r = client.Devices(ctx, list); r) {
      // Recorded only after a successful send, with the time taken before the request, because due
      // measures its intervals from it.
      sends.sent(std::move(list), now);
    } else if (!ctx.IsDone()) {
      // What was sent last stays as it was, so the next tick tries again.
      base::Logf("the printers could not be reported: {}", r.error().Text());
    }
  }
}

// Works through checks that each end the task with a message, then asks the user, and only then
// uploads and starts. Nothing is sent to the printer before the agreement, and the plan is made
// twice because the printer's state can change in between.
api::Outcome Runner::engine::print(const base::Context& ctx, const api::Client&, reporter& rep,
                                   const config::Config& cfg, const api::Task& task) {
  auto fail = [&](const std::string& text) { return earlyFailure(task, text); };
  auto ended = [&](std::string status, std::string result) {
    api::Outcome o;
    o.Status = std::move(status);
    o.SessionID = task.SessionID;
    o.Result = std::move(result);
    return o;
  };

  if (task.Isolated) return fail("work on a page somebody else wrote does not print");
  // A copy of the registry's record, not a reference into it: sync may replace the entry while the
  // user is being asked. The two references below point into w, so it has to live until the
  // function returns.
  auto w = registry.get(task.Device);
  if (!w) return fail("this printer is no longer set up on this machine");
  const config::Printer& printer = w->printer;
  bambu::Watcher& watcher = *w->watcher;

  auto folder = folderPath(cfg, task);
  if (!folder) return fail(folder.error().Text());
  auto threadLock = workspace::LockThread(store.Dir(), task.ThreadID);
  if (!threadLock) return fail(threadLock.error().Text());
  // Holds the thread's lock until any of the returns below, the wait for the user's answer
  // included, so the prepared folder stays reserved while the file is checked and uploaded.
  base::Registration threadRelease(*threadLock);
  auto ws = prepare(ctx, cfg.Server, *folder, task);
  if (!ws) return fail(ws.error().Text());

  // The file, and whether it prints on this printer as it is now.
  auto path = inside(ws->Dir, task.File);
  if (!path) return fail(path.error().Text());
  auto project = bambu::Inspect(*path);
  if (!project) return fail(project.error().Text());
  bambu::Model model = bambu::ModelOf(printer.Serial, printer.Model);
  // Gives a printer that is still connecting up to timings.reachable to answer. When it doesn't,
  // the plan is made from the unconnected status.
  bambu::Plan plan = reachable(ctx, watcher, timings.reachable).Plan(*project, model);
  if (!plan.Problems.empty()) return fail("Not printed. " + base::Join(plan.Problems, " "));

  // The user's agreement.
  std::string job = bambu::JobName(*path);
  rep.add("notice", fmt::format("{} is ready for {}.", printer.Name, job));
  // File and printer names may hold bytes that are not valid UTF-8. With the replace handler they
  // become replacement characters, where the default handler would throw. The -1 keeps the JSON on
  // one line.
  std::string question = printQuestion(printer.Name, task.File, plan)
                             .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto [approved, why] = approve::Ask(ctx, api::Client(cfg.Server, task.Token), fmt::format("print-{}", task.ID),
                                      "print", timings.approvalPoll, question);
  if (!approved) {
    // An ended context also comes back as not approved, so it is told apart here: it fails the
    // task, while a refusal ends it as cancelled.
    if (auto err = ctx.Err()) return fail(err->Text());
    return ended("cancelled", "Not printed: you said no.");
  }

  // Asking took a while: the printer may have been loaded or started since.
  plan = watcher.Status().Plan(*project, model);
  if (!plan.Problems.empty()) {
    return fail("Not printed: the printer changed while you were asked. " + base::Join(plan.Problems, " "));
  }

  std::string remote = bambu::RemoteName(*path);
  rep.add("notice", "Sending " + remote + " to the printer.");
  // The upload has to finish first, since Start refers to the file by its remote name.
  if (auto up = watcher.Upload(ctx, *path, remote); !up) return fail(up.error().Text());
  rep.add("notice", "Starting the print.");
  if (auto st = watcher.Start(ctx, plan, model, remote, job); !st) return fail(st.error().Text());

  // Success means that the print was started; the task does not wait for it to finish.
  return ended("succeeded", fmt::format("Printing {} on {}. The slicer expects it to take {}. Its progress shows on "
                                        "the printer in Ovrin, and you hear when it ends.",
                                        job, printer.Name, duration(project->Seconds)));
}

}  // namespace ovrin::runner
