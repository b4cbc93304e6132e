/*
 * Keeps one process-wide version text behind a mutex; readers get a copy made under the lock, so a
 * later change can't disturb them.
 */
#include "internal/base/version.h"

#include <mutex>
#include <utility>

namespace ovrin::base {

namespace {
std::mutex& versionMu() {
  static std::mutex m;
  return m;
}
std::string& version() {
  static std::string v = "dev";
  return v;
}
}  // namespace

std::string RunnerVersion() {
  std::lock_guard l(versionMu());
  return version();
}

void SetRunnerVersion(std::string v) {
  std::lock_guard l(versionMu());
  version() = std::move(v);
}

}  // namespace ovrin::base
