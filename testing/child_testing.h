// Children for tests and benchmarks. A test that needs code of its own in a
// child starts its own program again (StartSelf), through the product's
// process module. A benchmark that times a program's start, or reads a
// child's figures from /proc, starts it plainly with posix_spawn (Spawn,
// SpawnPiped), with nothing of ours between it and the program.
//
//   auto child = test::StartSelf({.args = {"--child", "helper"}, .stdoutMode = proc::Out::Pipe});
//
//   pid_t pid = test::Spawn({exe, "--headless"}, test::EnvironWith({"HOME=" + home}), -1, log);
//   ...
//   test::Stop(pid);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/proc.h"

namespace ovrin::test {

// Starts this test program again with spec's arguments, streams and
// environment (spec.path is set here). Errors: as Process::Start's, or this
// program's path cannot be found.
base::Result<std::unique_ptr<base::proc::Process>> StartSelf(base::proc::Spec spec);

// Starts argv (argv[0] a path) with env; stdin from inFd (or /dev/null),
// stdout and stderr to outFd (or /dev/null), and extraFd as descriptor 3
// when given. The child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int inFd = -1, int outFd = -1,
            int extraFd = -1);

// A child with its standard input and output on pipes (standard error to
// /dev/null).
struct Piped {
  pid_t pid = -1;
  int in = -1;   // write end of its standard input
  int out = -1;  // read end of its standard output
};
std::optional<Piped> SpawnPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Waits for a child; true when it exited with status 0.
bool WaitOk(pid_t pid);
// Ends a child gently (SIGTERM, then SIGKILL after grace); its wait status.
int Stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(30));

}  // namespace ovrin::test
