/*
 * ScopedEnv changes this process's own environment and restores it, while EnvironWith only builds
 * a list for a child.
 */
#include "testing/env_testing.h"

#include <cstdlib>

#include "internal/base/proc.h"

namespace ovrin::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, since setenv may invalidate the pointer. A variable set to nothing is kept apart from
  // one that was unset.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& changes) {
  // Without '=' the whole entry is the name, so "DISPLAY" matches "DISPLAY=:0" and drops it.
  auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (auto& entry : base::proc::Environ()) {
    bool changed = false;
    for (auto& c : changes) changed = changed || name(c) == name(entry);
    if (!changed) env.push_back(entry);
  }
  for (auto& c : changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

}  // namespace ovrin::test
