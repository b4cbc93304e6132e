// The GitHub repository behind a folder, for the machine's description.
#include "internal/githubcred/repo.h"
#include "internal/workspace/workspace.h"

namespace ovrin::workspace {

std::string GitHubRepo(const base::Context& ctx, const std::string& folder, base::Duration limit) {
  auto [look, done] = base::WithTimeout(ctx, limit);
  auto url = git(look, folder, {"remote", "get-url", "origin"});
  if (!url) return "";
  return githubcred::ParseRemoteURL(*url).value_or("");
}

}  // namespace ovrin::workspace
