/*
 * Answers which folders are in git from entries kept by path, running git only when an entry no
 * longer holds. Each pass compares fresh stat results with those stored beside the answer, and
 * asks again when they differ or the entry is too old. Paths missing from the current list are
 * dropped at the end.
 */
#include "internal/runner/folders.h"

#include <sys/stat.h>

#include <set>

#include "internal/base/platform.h"
#include "internal/workspace/workspace.h"

namespace ovrin::runner {

// A failed stat gives the default look, so a folder that stays missing compares equal to its
// stored look.
folderStates::look folderStates::lookAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  look l;
  l.there = true;
  l.dev = uint64_t(st.st_dev);
  l.ino = uint64_t(st.st_ino);
  l.modified =
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::platform::ModTime(st).time_since_epoch()).count();
  return l;
}

std::vector<api::Folder> folderStates::describe(const base::Context& ctx, const std::vector<config::Folder>& folders) {
  std::vector<api::Folder> out;
  std::set<std::string> listed;
  auto now = base::Clock::now();
  for (auto& f : folders) {
    listed.insert(f.Path);
    auto it = known_.find(f.Path);
    bool fresh = it != known_.end() && now - it->second.asked < maxAge_ && lookAt(f.Path) == it->second.folder &&
                 (!it->second.git || lookAt(it->second.gitDir) == it->second.repository);
    if (!fresh) {
      // Looked at before git runs, so that a change while it runs is seen
      // next time.
      known k;
      k.folder = lookAt(f.Path);
      k.asked = now;
      auto at = workspace::InGit(ctx, f.Path);
      k.git = at && at->Git;
      if (k.git) {
        k.gitDir = at->CommonDir;
        k.repository = lookAt(k.gitDir);
        k.repo = workspace::GitHubRepo(ctx, f.Path);
      }
      // An error other than a timeout is kept as "not in git". A cancelled or timed-out call tells
      // nothing about the folder, so keeping it would hide a repository until the entry expired.
      if (at || !(ctx.IsDone() || base::Is(at.error(), base::DeadlineExceeded()))) {
        it = known_.insert_or_assign(f.Path, std::move(k)).first;
      } else {
        // git did not answer in time: ask again next time.
        known_.erase(f.Path);
        out.push_back({f.Name, false, ""});
        continue;
      }
    }
    out.push_back({f.Name, it->second.git, it->second.repo});
  }
  std::erase_if(known_, [&](const auto& e) { return !listed.count(e.first); });
  return out;
}

}  // namespace ovrin::runner
