// ovrin-agents-here: the coding agents installed on this machine, one line
// each, as the runner finds them: the agent's id, its name, how the user is
// logged in (empty when it cannot take tasks) and what keeps it from taking
// them, separated by tabs. Exit status 0 when at least one can take tasks,
// 1 when none can. scripts/run asks it whether to run real agents or the
// offline trial.
#include <cstdio>

#include "internal/base/context.h"
#include "internal/program/program.h"

int main() {
  bool ready = false;
  for (auto& a : ovrin::program::Survey(ovrin::base::Context::Background())) {
    std::printf("%s\t%s\t%s\t%s\n", a.ID.c_str(), a.Name.c_str(), a.Login.c_str(), a.Why.c_str());
    ready = ready || !a.Login.empty();
  }
  return ready ? 0 : 1;
}
