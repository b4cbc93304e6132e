/*
 * Keeps the runner working while the machine is paired: Run loads the config, runs the work and
 * waits, over and over, and Connect pairs with a server and saves the result for that loop to
 * find. The two share store_, and restart_ cuts short both the wait and running work so that the
 * config is read afresh. Once ctx_ ends the loop stops and closes finished_.
 */
#include "menubar/supervisor.h"

#include <unistd.h>

#include <climits>

#include "internal/base/platform.h"

namespace ovrin::menubar {

Supervisor::Supervisor(config::Store store, runner::Runner& work, base::Context ctx, SupervisorHooks hooks,
                       base::Duration every)
    : store_(std::move(store)), work_(work), ctx_(std::move(ctx)), hooks_(std::move(hooks)), every_(every) {}

void Supervisor::fail(const base::Error& e) {
  if (ctx_.IsDone()) return;  // errors during shut-down are expected
  if (hooks_.fail) hooks_.fail(e);
}

void Supervisor::Run() {
  while (!ctx_.IsDone()) {
    (void)store_.Save();  // what a full disk kept in memory, once there is room
    auto cfg = store_.Load();
    base::Result<void> r = base::Ok();
    if (!cfg) {
      r = base::Fail(cfg.error());
    } else if (cfg->Paired()) {
      r = runOnce();
      // Only this error erases the pairing, and it is not reported unless Forget fails. After any
      // other error the token stays and the work is tried again.
      if (!r && base::Is(r.error(), runner::NotConnected())) r = Forget();
    }
    if (!r) fail(r.error());
    // The pause keeps a lasting error from turning this into a busy loop.
    base::WaitFirst({base::On(ctx_), base::On(restart_)}, every_);
  }
  finished_.Close();
}

base::Result<void> Supervisor::runOnce() {
  auto [child, cancel] = base::WithCancel(ctx_);
  base::Signal ended;
  auto watcher = base::StartThread([&, &child = child, cancel = cancel] {
    // The result is the index of what came first: only 2, restart_, cancels the work. The other
    // two just let the thread end.
    if (base::WaitFirst({base::On(ended), base::On(child), base::On(restart_)}) == 2) cancel();
  });
  if (!watcher) return base::Fail(watcher.error());
  auto r = work_.Run(child);
  // The watcher uses ended and child from this frame, so it must be released before they go.
  ended.Close();
  cancel();
  return r;
}

base::Result<void> Supervisor::Forget() {
  // The server address and the other settings stay.
  auto r = store_.Update([](config::Config& c) -> base::Result<void> {
    c.Token.clear();
    c.Name.clear();
    c.Account.clear();
    return base::Ok();
  });
  if (hooks_.refresh) hooks_.refresh();
  return r;
}

base::Result<void> Supervisor::Connect(const std::string& address, const SupervisorHooks& hooks) {
  auto server = config::CheckServer(address);
  if (!server) return base::Fail(server.error());
  auto switched = store_.SwitchServer(*server);
  if (!switched) return base::Fail(switched.error());
  // The switched config already holds a pairing, so no new code is requested.
  if (switched->Paired()) {
    if (hooks.restored) hooks.restored();
    if (hooks.refresh) hooks.refresh();
    return base::Ok();
  }
  if (hooks.requesting) hooks.requesting();
  char host[HOST_NAME_MAX + 1] = {0};
  // An unreadable host name is sent as an empty one.
  std::string name = ::gethostname(host, sizeof host) == 0 ? host : "";
  api::Client client(*server, "");
  auto pairing = client.StartPairing(ctx_, name, base::Platform());
  if (!pairing) return base::Fail(pairing.error());
  if (hooks.pairing) hooks.pairing(pairing->UserCode, pairing->VerificationURL);
  auto paired = client.AwaitPairing(ctx_, *pairing, pollUnit);
  if (!paired) return base::Fail(paired.error());
  // Server and token are saved in one update, so a token is never stored beside another server's
  // address.
  auto saved = store_.Update([&](config::Config& c) -> base::Result<void> {
    c.Server = *server;
    c.Token = paired->Token;
    c.Name = paired->Name;
    c.Account = paired->Account;
    return base::Ok();
  });
  if (!saved) return saved;
  if (hooks.refresh) hooks.refresh();
  return base::Ok();
}

}  // namespace ovrin::menubar
