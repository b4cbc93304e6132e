/*
 * Puts a sink that collects lines under a mutex in place of the current one.
 */
#include "testing/log_testing.h"

namespace ovrin::test {

Logs::Logs() {
  prev_ = base::SetLogSink([this](std::string_view line) {
    base::MutexLock l(mu_);
    lines_.emplace_back(line);
  });
}

// The sink holds this, so it must be replaced before the members go.
Logs::~Logs() { base::SetLogSink(prev_); }

std::vector<std::string> Logs::lines() const {
  base::MutexLock l(mu_);
  return lines_;
}

}  // namespace ovrin::test
