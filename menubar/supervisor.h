// The supervisor of the application role: it keeps the runner loop running
// while the configuration holds a token, restarts it on request, forgets the
// pairing when the loop reports that the machine is not connected, and pairs
// a machine by device code. The headless application uses it directly; a
// windowed application reports through the same callbacks.
//
//   Supervisor sup(store, runner, appCtx, {.fail = [](const base::Error& e) { base::Log(e.Text()); }});
//   threads.Go([&] { sup.Run(); });
#pragma once

#include <functional>
#include <string>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/config/config.h"
#include "internal/runner/runner.h"

namespace ovrin::menubar {

struct SupervisorHooks {
  // An error to show the user (not called once the application context ended).
  std::function<void(const base::Error&)> fail;
  // The configuration changed (pairing made or forgotten).
  std::function<void()> refresh;
  // A pairing saved for the server came back (Connect needs no confirmation).
  std::function<void()> restored;
  // A pairing code is about to be requested.
  std::function<void()> requesting;
  // A pairing started: the code to confirm and the page to confirm it on.
  std::function<void(const std::string& userCode, const std::string& url)> pairing;
};

class Supervisor {
 public:
  Supervisor(config::Store store, runner::Runner& work, base::Context ctx, SupervisorHooks hooks,
             base::Duration every = std::chrono::seconds(3));

  // Checks every `every` until the application context ends: runs the loop
  // while paired. Closes Finished() when it leaves.
  void Run();
  base::Signal Finished() const { return finished_; }
  // Asks the running loop to end and start again (one request at most pending).
  void Restart() { restart_.Raise(); }

  // Pairs this machine with server by device code (CheckServer, SwitchServer,
  // StartPairing, AwaitPairing, Update).
  base::Result<void> Connect(const std::string& server) { return Connect(server, hooks_); }
  // As Connect, telling these hooks (one pairing's own) instead.
  base::Result<void> Connect(const std::string& server, const SupervisorHooks& hooks);
  // Clears the token, name and account of the configuration.
  base::Result<void> Forget();

  // Waits, in the pairing poll, for Interval × this (tests shorten it).
  base::Duration pollUnit = std::chrono::seconds(1);

 private:
  base::Result<void> runOnce();
  void fail(const base::Error& e);

  config::Store store_;
  runner::Runner& work_;
  base::Context ctx_;
  SupervisorHooks hooks_;
  base::Duration every_;
  base::Notice restart_;
  base::Signal finished_;
};

}  // namespace ovrin::menubar
