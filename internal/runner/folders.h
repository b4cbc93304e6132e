// The allowed folders as the machine's description shows them: whether each
// is in a git repository and which GitHub repository it is. Asking git costs
// two processes per folder, so the answer is kept and asked again only when a
// cheap look at the folder and its repository's git folder shows a change, or
// when it is older than the description's age. An idle runner with ten
// folders then costs what it costs with one.
//
//   folderStates seen(timings.describeAge);
//   machine.Folders = seen.describe(ctx, cfg.Folders);   // each cycle
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/context.h"
#include "internal/config/config.h"

namespace ovrin::runner {

class folderStates {
 public:
  explicit folderStates(base::Duration maxAge) : maxAge_(maxAge) {}

  // The api folders for the allowed folders, in their order. Runs git only
  // for folders that are new, look changed, or were last asked maxAge ago.
  // One thread at a time (the loop's).
  std::vector<api::Folder> describe(const base::Context& ctx, const std::vector<config::Folder>& folders);

 private:
  // What a look at a path shows; equal looks mean nothing git cares about
  // changed there (an entry added, removed or renamed; the path replaced).
  struct look {
    bool there = false;
    uint64_t dev = 0, ino = 0;
    int64_t modified = 0;  // nanoseconds
    bool operator==(const look&) const = default;
  };
  struct known {
    bool git = false;
    std::string repo;
    std::string gitDir;  // the repository's git folder (holds its remotes)
    look folder, repository;
    base::Clock::time_point asked;
  };
  static look lookAt(const std::string& path);

  base::Duration maxAge_;
  std::map<std::string, known> known_;
};

}  // namespace ovrin::runner
