/*
 * Ties the panel's controls to the runner, the supervisor and the desktop. The callbacks wired in
 * start() hand slow work to go(), which runs it on a thread of jobs_; such work returns to the UI
 * thread through onMain, which only posts, or PostAndWait, which also waits, before it touches the
 * panel. The long-lived loops run in threads_ and take their end from ctx_. ready() must come
 * first, as start() makes work_ and sup_, which the other steps dereference; stop() cancels ctx_
 * and then waits.
 */
#include "menubar/lifecycle.h"

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/base/version.h"
#include "internal/mc/mc.h"
#include "internal/runner/printers.h"
#include "internal/workspace/workspace.h"
#include "menubar/instance.h"
#include "menubar/platform.h"

namespace ovrin::menubar {

// Takes the smaller of the centred and the rightmost x, then clamps it to the area's left edge.
// For a tray item at x 1400, 20 wide, in an area from 0 to 1440 and a window of 300, centred is
// 1400 - 140 = 1260 and rightmost 1140, so x is 1140. A window wider than the area starts at
// area.x.
std::pair<int, int> placeUnder(const Rect& tray, const Rect& area, int w) {
  int rightmost = w >= area.width ? area.x : area.x + area.width - w;
  int centred = tray.x + (tray.width - w) / 2;
  return {std::max(std::min(rightmost, centred), area.x), tray.y + tray.height + 6};
}

// The background context gives fail() and open() something to use until start() puts the
// cancellable one in its place. The last argument reads timings_, not the moved-from parameter,
// which relies on timings_ being declared before updater_.
app::app(panel& p, config::Store store, Desktop& desktop, AppTimings timings, std::string feed)
    : panel_(p),
      store_(std::move(store)),
      desktop_(desktop),
      timings_(std::move(timings)),
      ctx_(base::Context::Background()),
      updater_(std::move(feed), base::RunnerVersion(),
               {.found =
                    [this](const Release& r) {
                      // r is a reference, so the posted step takes its own copy.
                      onMain([this, r] {
                        Notification n{.id = "update-" + r.version,
                                       .title = "Ovrin Runner " + r.version + " is available",
                                       .body = "Click to open its download page."};
                        auto open = [this, url = r.url] { this->open(url); };
                        if (desktop_.NotificationsSupported()) return desktop_.Notify(n, open);
                        // Without notifications a message box asks instead; index 1 is the
                        // download button, and a failed box opens nothing.
                        auto chosen = desktop_.Message({.type = "info",
                                                        .title = "Check for updates",
                                                        .message = n.title + ".",
                                                        .buttons = {"Later", "Open the download page"}});
                        if (chosen && *chosen == 1) open();
                      });
                    },
                .upToDate =
                    [this] {
                      onMain([this] {
                        (void)desktop_.Message({.type = "info",
                                                .title = "Check for updates",
                                                .message = "Ovrin Runner is up to date.",
                                                .buttons = {"OK"}});
                      });
                    },
                .failed = [this](const base::Error& e) { fail(e); }},
               timings_.updateEvery) {}

// When stop() was not called, this cancels and joins with no time limit of its own, unlike stop().
app::~app() {
  if (!stopped_) {
    if (cancel_) cancel_();
    threads_.Wait();
  }
  // stop() does not wait for the jobs. They capture this, so they must end before the members are
  // destroyed.
  jobs_.Wait();
}

bool app::ready() {
  if (desktop_.TrayAvailable()) {
    if (auto r = desktop_.MakeTray([this] {
          // A window hidden a moment ago counts as still open, so that the click which made it
          // hide does not bring it straight back.
          if (desktop_.WindowVisible() || desktop_.JustHidden()) {
            desktop_.HideWindow();
          } else {
            show();
          }
        });
        !r) {
      base::Log("menu bar icon: " + r.error().Text());
      return false;
    }
  }
  desktop_.MakeWindow(panel_, [this] { return quitting(); });
  start();
  // If this load fails and there is a tray, the panel stays closed; refresh() has a load of its
  // own in start() and reports its error there.
  auto cfg = store_.Load();
  // A fresh installation opens its panel so that the user can pair; without
  // a tray the window is the only way in, so it opens always.
  if ((cfg && !cfg->Paired()) || !desktop_.TrayAvailable()) show();
  return true;
}

// The order matters: ctx_ is replaced before the supervisor and the threads receive it, and the
// threads start last, when work_, sup_ and the panel's callbacks are all in place.
void app::start() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  told_.clear();
  work_ = std::make_unique<runner::Runner>(store_, timings_.runner);
  // The state passed in is ignored and read again on the UI thread, so a step that waited in the
  // queue shows the state of now and not an outdated one.
  work_->SetChanged([this](const runner::State&) {
    onMain([this] {
      panel_.setState(work_->State());
      lookForMade();
    });
  });

  SupervisorHooks hooks;
  hooks.fail = [this](const base::Error& e) { fail(e); };
  hooks.refresh = [this] { onMain([this] { refresh(); }); };
  sup_ = std::make_unique<Supervisor>(store_, *work_, ctx_, hooks, timings_.supervise);
  sup_->pollUnit = timings_.pairingUnit;

  auto& p = panel_;
  p.machine = machineNoun();
  p.updates = updater_.HasFeed();
  p.pairWith.Set(base::proc::Getenv("OVRIN_SERVER"));
  // The capture reads the chosen server here, on the UI thread; the job gets a plain copy and does
  // not read the panel for it. onAddPrinter does the same with its form.
  p.onConnect = [this] { go([this, server = panel_.chosenServer()] { connect(server); }); };
  p.onSwitchServer = [this](const std::string& s) {
    // The queue holds 16 addresses. A full one gives the user an error rather than holding up the
    // UI thread.
    if (!switches_.TryPush(s)) report(base::Error("too many server switches at once; try again"));
  };
  p.onDisconnect = [this] {
    if (!confirm(disconnectAsking(panel_, work_->State().Tasks.size()))) return;
    go([this] { disconnect(); });
  };
  p.onAnswer = [this](int64_t id, bool allow) { go([this, id, allow] { answer(id, allow); }); };
  p.onAddFolder = [this] { addFolder(); };
  p.onRemoveFolder = [this](const std::string& name) {
    report(base::ErrorOf(store_.RemoveFolder(name)));
    refresh();
  };
  p.onFindPrinters = [this] {
    // Set before the job starts; findPrinters() clears it in its last step, whether the search
    // worked or not.
    panel_.finding.Set(true);
    go([this] { findPrinters(); });
  };
  p.onAddPrinter = [this] {
    panel_.connecting.Set(true);
    go([this, host = panel_.addHost.Peek(), code = panel_.addCode.Peek(), chosen = panel_.addAs] {
      addPrinter(host, code, chosen);
    });
  };
  p.onRemovePrinter = [this](const std::string& name) {
    report(base::ErrorOf(store_.RemovePrinter(name)));
    refresh();
  };
  p.onPause = [this] { work_->FlipPaused(); };
  p.onOpenTasks = [this] {
    auto cfg = store_.Load();
    if (cfg) open(cfg->Server + "/app/tasks");
  };
  p.onOpenMade = [this] {
    auto made = workspace::NewFolders();
    if (made) open(*made);
  };
  p.onShowLog = [this] { open(LogPath(store_.Dir())); };
  p.onLoginItem = [this] {
    report(base::ErrorOf(desktop_.SetOpenAtLogin(!desktop_.OpenAtLogin())));
    // Reads the setting back instead of assuming the change took, so the panel stays right after a
    // refusal.
    panel_.atLogin.Set(desktop_.OpenAtLogin());
  };
  p.onTerminals = [this] { switchTerminals(); };
  p.onUpdate = [this] { updater_.CheckNow(); };
  p.onHide = [this] { desktop_.HideWindow(); };
  p.onQuit = [this] {
    // Quitting stops the running tasks: the user hears what becomes of them.
    size_t running = work_->State().Tasks.size();
    if (running > 0 && !confirm(quitAsking(running))) return;
    setQuitting();
    desktop_.Quit();
  };

  p.atLogin.Set(desktop_.OpenAtLogin());
  lookForMade();
  refresh();
  threads_.Go([this] { sup_->Run(); });
  threads_.Go([this] { watchApprovals(); });
  threads_.Go([this] {
    while (auto s = switches_.Pop(ctx_)) switchServer(*s);
  });
  updater_.Start(ctx_);
}

// A second call does nothing. Cancelling comes before the wait, because it is what tells the
// supervisor to end.
void app::stop() {
  if (stopped_) return;
  stopped_ = true;
  quitting_ = true;
  if (cancel_) cancel_();
  if (sup_ && !sup_->Finished().Wait(timings_.quitWait)) {
    base::Logf("the running tasks did not end within {} seconds; leaving them",
               std::chrono::duration_cast<std::chrono::seconds>(timings_.quitWait).count());
    // _Exit runs no destructors, so ~app() cannot block on joining the threads that are still
    // busy.
    std::_Exit(0);
  }
  threads_.Wait();
  desktop_.RemoveTray();
}

// Null means no error and leaves the shown problem as it is, so a refresh() that succeeds after a
// failed action does not wipe its message.
void app::report(const base::Error* err) {
  if (err) panel_.problem.Set(err->Text());
}

void app::fail(const base::Error& err) {
  if (ctx_.IsDone()) return;  // errors during shut-down are expected
  onMain([this, err] { report(err); });
}

void app::open(std::string target) {
  // Whatever is not a web address must begin with a slash, so a relative path such as "made/new"
  // is refused.
  if (!webAddress(target) && (target.empty() || target[0] != '/')) {
    base::Logf("{} is not a web address or a file, so it was not opened", base::Quote(target));
    return fail(base::Error("only web pages and folders are opened"));
  }
  go([this, target = std::move(target)] {
    if (auto e = desktop_.Open(ctx_, target); !e) fail(e.error());
  });
}

bool app::confirm(const Asking& a) {
  auto chosen = desktop_.Message({.type = "warning",
                                  .title = a.title,
                                  .message = a.message,
                                  .detail = a.detail,
                                  .buttons = {"Cancel", a.yes},
                                  .defaultButton = 0});
  show();
  report(base::ErrorOf(chosen));
  // Only index 1 is a yes. A box that failed was reported above and counts as a no.
  return chosen && *chosen == 1;
}

void app::refresh() {
  auto cfg = store_.Load();
  report(base::ErrorOf(cfg));
  // After a failed load the panel gets a default configuration rather than keeping the previous
  // one.
  panel_.setConfig(cfg ? *cfg : config::Config{});
}

// The path alone is not enough: the folder must exist. The runner's change callback asks again, so
// a folder created later is noticed.
void app::lookForMade() {
  auto made = workspace::NewFolders();
  panel_.made.Set(made && base::fs::IsDir(*made));
}

void app::show() {
  Rect tray = desktop_.TrayRect();
  std::optional<std::pair<int, int>> at;
  // A tray rectangle of width 0 gives nothing to stand under; the position then stays empty and
  // ShowWindow gets none.
  if (tray.width != 0) {
    // The middle of the tray item selects the work area, which matters when there are several
    // screens.
    Rect area = desktop_.WorkAreaNear(tray.x + tray.width / 2, tray.y + tray.height / 2);
    at = placeUnder(tray, area, desktop_.WindowWidth());
  }
  refresh();
  desktop_.ShowWindow(at);
}

// Runs on a job's thread while sup_->Connect drives the hooks. A restored pairing refreshes and
// shows the panel from its own hook; a new one goes through requesting and pairing and is shown at
// the end.
void app::connect(const std::string& server) {
  SupervisorHooks hooks;
  // Tells the code after Connect whether a pairing was begun. The hook holds it by reference, so
  // it must not run once this method has returned.
  bool requested = false;
  hooks.restored = [this] {
    desktop_.PostAndWait(ctx_, [this] {
      panel_.closePicker();
      refresh();
      show();
    });
  };
  hooks.requesting = [this, &requested] {
    requested = true;
    desktop_.PostAndWait(ctx_, [this] {
      panel_.problem.Set("");
      panel_.code.Set("...");
    });
  };
  hooks.pairing = [this](const std::string& code, const std::string& url) {
    // Waiting here puts the code on the panel and the clipboard before the browser opens.
    desktop_.PostAndWait(ctx_, [this, code] {
      panel_.code.Set(code);
      desktop_.Copy(code);
    });
    // The page comes from the server the user typed, before any trust: only
    // a web address goes to the opener. Whatever keeps it from opening, the
    // user gets the address to open by hand.
    bool refused = !webAddress(url);
    if (refused) {
      base::Logf("the pairing page {} is not a web address, so it was not opened", base::Quote(url));
    } else if (auto e = desktop_.Open(ctx_, url); !e) {
      base::Logf("the browser could not be opened for the pairing page: {}", e.error().Text());
    } else {
      return;
    }
    // Reached only when the address was refused or the opener failed, as success returned above;
    // pairRefused tells the panel which of the two it was.
    desktop_.PostAndWait(ctx_, [this, url, refused] {
      panel_.pairRefused.Set(refused);
      panel_.pairPage.Set(base::Outside(url));
    });
  };
  auto r = sup_->Connect(server, hooks);
  // The pairing fields are cleared on success and failure alike, so no used code stays on the
  // panel.
  if (requested) {
    desktop_.PostAndWait(ctx_, [this] {
      panel_.code.Set("");
      panel_.pairPage.Set("");
      panel_.pairRefused.Set(false);
    });
  }
  if (!r) {
    fail(r.error());
  } else if (requested) {
    desktop_.PostAndWait(ctx_, [this] { show(); });
  }
}

void app::disconnect() {
  auto cfg = store_.Load();
  if (!cfg) return fail(cfg.error());
  auto r = api::Client(cfg->Server, cfg->Token).Unpair(ctx_);
  // Status 401 means that the server no longer accepts this token, so there is nothing left to
  // unpair and the local side may go. Any other failure keeps the pairing, so the user can try
  // again.
  if (!r && base::StatusOf(r.error()) != 401) {
    return fail(base::Wrap(r.error(), "Ovrin could not be told, so nothing was changed: "));
  }
  if (auto f = forget(); !f) fail(f.error());
}

base::Result<void> app::forget() { return sup_->Forget(); }

// Each refusal returns before the store is written, so the present server stays in use. What is
// saved is the result of CheckServer, not the text as typed.
void app::switchServer(const std::string& address) {
  auto server = config::CheckServer(address);
  if (!server) return fail(server.error());
  auto state = work_->State();
  if (!state.Tasks.empty() || !state.Terminals.empty()) {
    return fail(base::Error("wait until the tasks here are done and their terminals closed, then switch servers"));
  }
  if (auto r = store_.SwitchServer(*server); !r) return fail(r.error());
  // Comes after the store has the new server; the other way round, the supervisor could start
  // again with the old one.
  sup_->Restart();
  onMain([this] {
    panel_.closePicker();
    panel_.problem.Set("");
    panel_.approvals.Set({});
    refresh();
  });
}

// The new value is the opposite of what the panel shows. Turning terminals on needs mc to be found
// and the user's yes, and without either the setting is left alone; turning them off asks nothing.
void app::switchTerminals() {
  bool on = !panel_.terminals.Peek();
  if (on) {
    auto core = mc::Find(store_.Dir());
    if (!core) return report(core.error());
    if (!confirm(terminalsAsking(panel_))) return;
  }
  report(base::ErrorOf(store_.Update([on](config::Config& c) -> base::Result<void> {
    c.Terminals = on;
    return base::Ok();
  })));
  refresh();
  if (!on) {
    // Stopping comes after the save and runs as a job, so the UI thread does not wait for it.
    go([this] {
      if (auto r = mc::Stop(store_.Dir()); !r) fail(r.error());
    });
  }
}

void app::findPrinters() {
  auto [ctx, done] = base::WithTimeout(ctx_, timings_.discoverFor);
  auto found = bambu::Discover(ctx, timings_.discover);
  done();
  std::vector<Found> fresh;
  if (found) {
    auto cfg = store_.Load();
    for (auto& f : *found) {
      // Skips printers already saved, matched by serial. If the configuration cannot be loaded,
      // all that were found are listed.
      if (cfg && cfg->FindPrinter(f.Serial)) continue;
      fresh.push_back({f.Host, f.Serial, f.Model.Code, f.Model.Name, f.Name, f.LANOnly});
    }
  }
  std::optional<base::Error> err;
  if (!found) err = found.error();
  onMain([this, fresh, err] {
    panel_.finding.Set(false);
    panel_.found.Set(fresh);
    // A single new printer fills the form by itself, but only while the address field is empty.
    // With two results, or an address already typed, the user's form is left as it is.
    if (fresh.size() == 1 && panel_.addHost.Peek().empty()) {
      panel_.addAs = fresh[0];
      panel_.addHost.Set(fresh[0].Host);
    }
    if (err) report(*err);
  });
}

void app::addPrinter(const std::string& host, const std::string& code, const Found& chosen) {
  // The announced name and model go with the address they were announced
  // for, not with one typed over it.
  bool same = !chosen.Host.empty() && host == chosen.Host;
  // If the user picked a printer and then edited its address, same is false and both name and
  // model are passed empty.
  auto added = runner::AddPrinter(ctx_, store_, host, code, same ? chosen.Name : "", same ? chosen.ModelCode : "",
                                  timings_.runner.printers.net);
  std::optional<base::Error> err;
  if (!added) err = added.error();
  onMain([this, err] {
    panel_.connecting.Set(false);
    // An error leaves the form open with its input for another try; only success closes it.
    if (err) return report(*err);
    panel_.closePrinterForm();
    refresh();
  });
}

void app::addFolder() {
  auto chosen = desktop_.ChooseFolders({.title = "Allow a folder",
                                        .button = "Allow",
                                        .message = "Tasks from Ovrin may work in the folder you choose.",
                                        .dir = base::fs::HomeDir().value_or("")});
  report(base::ErrorOf(chosen));
  if (chosen) {
    // Each folder is added on its own, so one that fails does not keep the rest out. The panel
    // holds one problem, so a later error replaces an earlier one.
    for (auto& path : *chosen) report(base::ErrorOf(store_.AddFolder(path, "")));
  }
  refresh();
  show();
}

}  // namespace ovrin::menubar
