// The terminal relay's host: it publishes this machine's terminal key to the
// service and serves browsers' requests to continue a task in a terminal.
// This build offers no terminals: its key is always empty, so the service
// sends no terminal requests, and Run only waits for its context to end.
//
//   auto host = terminal::NewHost(store, prepare, changed);
//   threads.Go([&] { (*host)->Run(loopCtx); });
//   machine.TerminalKey = (*host)->Key(cfg);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"

namespace ovrin::terminal {

// Prepares a task's workspace for a terminal and returns its folder.
using PrepareFn = std::function<base::Result<std::string>(const base::Context&, const config::Config&, const api::Task&)>;
// Told the titles of the terminals now open.
using ChangedFn = std::function<void(const std::vector<std::string>&)>;

class Host {
 public:
  Host(config::Store store, PrepareFn prepare, ChangedFn changed);
  // The machine's terminal key for the description, or "" when terminals are
  // not offered.
  std::string Key(const config::Config& cfg) const;
  // Keeps the relay until ctx ends.
  void Run(const base::Context& ctx);

 private:
  config::Store store_;
  PrepareFn prepare_;
  ChangedFn changed_;
};

base::Result<std::unique_ptr<Host>> NewHost(config::Store store, PrepareFn prepare, ChangedFn changed);

}  // namespace ovrin::terminal
