// The environment of a test: a variable of this process set for one scope,
// and this process's environment with changes, for a child.
//
//   test::ScopedEnv home("HOME", dir.path);     // restored at the scope's end
//   spec.env = test::EnvironWith({"OVRIN_RUNNER_HOME=" + home, "DISPLAY"});  // DISPLAY removed
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovrin::test {

// Sets (or, with nothing, unsets) a variable of this process for one scope,
// then puts back what was there. Only for a test's own thread, before it
// starts others: the environment is not guarded.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// This process's environment, in order, with each "NAME=value" of changes in
// place of NAME's entry (at the end), and each bare "NAME" removed.
std::vector<std::string> EnvironWith(const std::vector<std::string>& changes);

}  // namespace ovrin::test
