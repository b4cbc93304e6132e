#include "internal/terminal/terminal.h"

namespace ovrin::terminal {

Host::Host(config::Store store, PrepareFn prepare, ChangedFn changed)
    : store_(std::move(store)), prepare_(std::move(prepare)), changed_(std::move(changed)) {}

std::string Host::Key(const config::Config&) const { return ""; }

void Host::Run(const base::Context& ctx) { ctx.Done().Wait(); }

base::Result<std::unique_ptr<Host>> NewHost(config::Store store, PrepareFn prepare, ChangedFn changed) {
  return std::make_unique<Host>(std::move(store), std::move(prepare), std::move(changed));
}

}  // namespace ovrin::terminal
