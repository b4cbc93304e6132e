// The terminal relay's host: it publishes this machine's terminal key to the
// service and serves browsers that continue a finished task in a terminal.
// While the machine is paired and terminals are allowed it keeps one
// WebSocket to the service's relay (the machine socket); for each request to
// open a terminal it claims the terminal at the service, opens a stream
// socket, agrees keys with the browser, starts or re-attaches the task's
// terminal in the terminal host program and pumps sealed records both ways
// until either side ends. The relay only ever sees sealed records.
//
// The runner loop makes one Host per run and runs it on a thread of its own.
//
//   auto host = terminal::NewHost(store, prepare, changed);
//   threads.Go([&] { (*host)->Run(loopCtx); });
//   machine.TerminalKey = (*host)->Key(cfg);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/config/config.h"
#include "internal/mc/mc.h"
#include "internal/terminal/records.h"
#include "internal/terminal/timings.h"

namespace ovrin::terminal {

// Prepares a task's workspace for a terminal and returns its folder.
using PrepareFn =
    std::function<base::Result<std::string>(const base::Context&, const config::Config&, const api::Task&)>;
// Told the titles of the terminals now open.
using ChangedFn = std::function<void(const std::vector<std::string>&)>;

// "terminals are not allowed any more": listening ended because the
// configuration changed.
const base::Error& NotAllowed();

class Host {
 public:
  Host(config::Store store, base::P256 key, PrepareFn prepare, ChangedFn changed, Timings t);
  ~Host();

  // The machine's terminal key for the description: its public key as
  // URL-safe base64 without padding (87 characters), or "" when the
  // configuration does not allow terminals or morva-core is not installed.
  // After Timings::viewers sessions the host makes a new key pair, which the
  // next description carries. Any thread.
  std::string Key(const config::Config& cfg) const;
  // Keeps the relay until ctx ends. At most Timings::sessions sessions run at
  // once: a further open is refused, the browser told "too many terminals
  // are open on this machine; close one and try again". A viewer key that
  // this machine key has agreed with before is refused, unanswered. One
  // thread.
  void Run(const base::Context& ctx);

  // The titles of the terminals open now, in opening order. Any thread.
  std::vector<std::string> Open() const;
  // The sessions running or starting now; a session's terminal closes a
  // moment before its place is free. Any thread.
  size_t Sessions() const;

  struct Session;

 private:
  base::Result<void> listen(const base::Context& ctx, const config::Config& cfg);
  // One session; with a refusal, the browser is told that text as the
  // session's error at once, and nothing is opened.
  base::Result<void> session(const base::Context& ctx, const config::Config& cfg, const std::string& relay,
                             const std::string& stream, const std::string& terminal,
                             const std::optional<std::string>& refusal = std::nullopt);
  // The keys for a session with this viewer key, which must be new to the
  // machine key: agreed once, a pair of keys (and with it the counters'
  // nonces) is never used for a second session.
  base::Result<Keys> agree(std::string_view viewer);
  bool takeSlot();
  void freeSlot();
  void note(const std::string& title, bool opened);

  config::Store store_;
  PrepareFn prepare_;
  ChangedFn changed_;
  Timings t_;
  mutable base::Mutex mu_;
  std::shared_ptr<const base::P256> key_ OVRIN_GUARDED_BY(mu_);
  std::set<std::string> viewers_ OVRIN_GUARDED_BY(mu_);  // digests of the viewer keys agreed with key_
  size_t sessions_ OVRIN_GUARDED_BY(mu_) = 0;            // sessions running (or starting)
  std::vector<std::string> open_ OVRIN_GUARDED_BY(mu_);
};

// A Host with a fresh P-256 key pair from the system's random source.
base::Result<std::unique_ptr<Host>> NewHost(config::Store store, PrepareFn prepare, ChangedFn changed, Timings t = {});

// The wait after the failures-th failure in a row (from 0): retry doubled
// each time, at most maxRetry.
base::Duration RetryDelay(int failures, const Timings& t);

// A terminal's title: the prompt on one line (runs of white space as one
// blank, none at the ends), cut to 90 characters.
std::string Title(std::string_view prompt);
// Whether the relay's address may be used: wss, or ws to this machine
// (localhost, 127.0.0.1 or [::1]). Error "the relay's address must start with wss://".
base::Result<void> CheckRelay(const std::string& url);

}  // namespace ovrin::terminal
