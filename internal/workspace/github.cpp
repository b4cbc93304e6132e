// The GitHub repository behind a folder, for the machine's description.
#include "internal/githubcred/repo.h"
#include "internal/workspace/workspace.h"

namespace ovrin::workspace {

std::string GitHubRepo(const std::string& folder) {
  auto url = git(base::Context::Background(), folder, {"remote", "get-url", "origin"});
  if (!url) return "";
  return githubcred::ParseRemoteURL(*url).value_or("");
}

}  // namespace ovrin::workspace
