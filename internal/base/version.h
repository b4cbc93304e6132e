// The runner's version: "dev" until the application sets the version its
// bundle reports (which may be empty). The runner loop sends it to the
// service as the machine's version.
//
//   base::SetRunnerVersion(appVersion);   // once, at start-up
//   machine.Version = base::RunnerVersion();
#pragma once

#include <string>

namespace ovrin::base {

// The current version text (any thread).
std::string RunnerVersion();
// Replaces the version text (any thread); an empty text stays empty.
void SetRunnerVersion(std::string version);

}  // namespace ovrin::base
