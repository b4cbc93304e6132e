// Shared set-up of the workspace benchmarks: a git configuration of their
// own in their temporary folder, so the machine's settings do not change the
// figures.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "testing/temp_dir_testing.h"

namespace bench {

// Writes the configuration into dir and points git at it; dir's path.
inline std::string setUp(const ovrin::test::TempDir& dir) {
  std::string config = dir / "gitconfig";
  (void)ovrin::base::fs::WriteFile(config,
                                   "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                                   "[core]\n\tcompression = 1\n");
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) ::unsetenv(v);
  return dir.path;
}

// Plain git, as a user would run it (the anchor).
inline void plainGit(const std::string& dir, std::vector<std::string> args) {
  ovrin::base::proc::Spec spec;
  spec.path = "git";
  spec.args = std::move(args);
  spec.dir = dir;
  spec.stderrMode = ovrin::base::proc::Out::Capture;
  auto out = ovrin::base::proc::Run(ovrin::base::Context::Background(), std::move(spec));
  if (!out || !out->exit.Ok()) {
    std::fprintf(stderr, "git failed: %s\n", out ? out->err.c_str() : out.error().Text().c_str());
    std::exit(1);
  }
}

}  // namespace bench
