#include "internal/base/version.h"

#include <utility>

#include "internal/base/mutex.h"

namespace ovrin::base {

namespace {
struct Version {
  Mutex mu;
  std::string text OVRIN_GUARDED_BY(mu) = "dev";
};
Version& version() {
  static Version v;
  return v;
}
}  // namespace

std::string RunnerVersion() {
  Version& v = version();
  MutexLock l(v.mu);
  return v.text;
}

void SetRunnerVersion(std::string text) {
  Version& v = version();
  MutexLock l(v.mu);
  v.text = std::move(text);
}

}  // namespace ovrin::base
