// The windowed application: once the toolkit has launched it makes the
// menu-bar item and the hidden panel window, builds the one Runner of the
// application's life, wires the panel's controls, and runs the supervisor
// and the approval watcher on threads of their own. Pairing, unpairing,
// server switches, answers and everything else that waits on the network run
// on threads of their own too; they reach the panel only by posting steps to
// the UI thread. Quitting cancels the application's context and waits a
// bounded time for the supervisor.
//
//   panel p;
//   Desktop desktop;
//   app a(p, store, desktop);
//   QTimer::singleShot(0, [&] { a.ready(); });
//   qapp.exec();
//   a.stop();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/config/config.h"
#include "internal/runner/runner.h"
#include "menubar/desktop.h"
#include "menubar/panel.h"
#include "menubar/supervisor.h"
#include "menubar/timings.h"
#include "menubar/updater.h"

namespace ovrin::menubar {

// Where the window goes under the tray item: centred under it, pushed left to
// stay inside the work area (never past its left edge), 6 points below it.
std::pair<int, int> placeUnder(const Rect& tray, const Rect& workArea, int width);

class app {
 public:
  // feed: the update feed's address ("" for none).
  app(panel& p, config::Store store, Desktop& desktop, AppTimings timings = {}, std::string feed = "");
  // Stops (if not done yet) and joins every thread.
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // --- the UI thread
  // Once the toolkit has launched: tray item, window, wiring, threads; shows
  // the panel of a machine that is not paired. False when the tray item could
  // not be made (the caller ends the process).
  bool ready();
  // Set before quitting, so that a close really closes the window.
  void setQuitting() { quitting_ = true; }
  bool quitting() const { return quitting_; }
  // At will-quit: cancels the application's context and waits at most
  // quitWait for the supervisor; then removes the tray item.
  void stop();
  void show();
  void refresh();
  void report(const base::Error* err);
  void report(const base::Error& err) { report(&err); }
  void setApprovals(std::vector<api::Approval> list);
  void switchTerminals();
  void addFolder();
  void lookForMade();
  // Puts the question and shows the window again; true when the user chose
  // its second button (Cancel, the first, is the default).
  bool confirm(const Asking& a);

  // --- any thread
  void fail(const base::Error& err);
  // Hands a web page or a file to the desktop's opener, on a thread of its
  // own; anything else is refused (and logged), as the opener would run it.
  void open(std::string target);
  void onMain(std::function<void()> fn) { desktop_.Post(std::move(fn)); }

  // --- threads of their own (the panel's callbacks start them)
  void connect(const std::string& server);
  void disconnect();
  void switchServer(const std::string& server);
  void answer(int64_t id, bool approve);
  base::Result<void> forget();
  // Looks for printers on the network and shows those not added yet.
  void findPrinters();
  // Identifies and saves the printer at host; chosen is the discovered
  // printer picked in the form (if any).
  void addPrinter(const std::string& host, const std::string& code, const Found& chosen);

  runner::Runner& work() { return *work_; }
  const base::Context& context() const { return ctx_; }
  // Approvals already announced by a notification (UI thread).
  const std::set<int64_t>& told() const { return told_; }

 private:
  void start();
  void watchApprovals();
  void go(std::function<void()> fn) { jobs_.Go(std::move(fn)); }

  panel& panel_;
  config::Store store_;
  Desktop& desktop_;
  AppTimings timings_;
  std::atomic<bool> quitting_{false};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<runner::Runner> work_;
  std::unique_ptr<Supervisor> sup_;
  std::set<int64_t> told_;
  // Server switches, worked one after another in the order they were asked for.
  base::Queue<std::string> switches_{16};
  updater updater_;
  bool stopped_ = false;
  base::Threads threads_;  // the supervisor and the approval watcher
  base::Threads jobs_;     // the actions' own threads
};

}  // namespace ovrin::menubar
