// GitHub repository names as the runner accepts them: owner/repo paths from
// git's credential requests and the repository behind a folder's remote.
// The credential bridge uses both; the workspace uses ParseRemoteURL to tell
// the service which GitHub repository a folder holds.
//
//   if (auto repo = githubcred::ParseRemoteURL(originURL)) task.GitHubRepo = *repo;
//   auto repo = githubcred::ParsePath(" /Acme/widgets.git/ ");  // "Acme/widgets"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::githubcred {

// The host of GitHub's web address.
inline constexpr std::string_view kGitHubHost = "github.com";

// True when name is a GitHub owner name: 1 to 39 letters, digits and hyphens,
// no hyphen first or last.
bool ValidOwner(std::string_view name);

// "owner/repo" (in the case given) for a repository path such as
// "owner/repo.git" or "/owner/repo/info/refs"; nothing when the owner or the
// name is not a valid GitHub name or any part of the path is "." or "..".
std::optional<std::string> ParsePath(std::string_view path);

// "owner/repo" for a GitHub remote (git@github.com:owner/repo.git,
// ssh://git@github.com/owner/repo, http(s)://github.com/owner/repo, or https
// with user information before the host); nothing for any other remote.
std::optional<std::string> ParseRemoteURL(std::string_view url);

}  // namespace ovrin::githubcred
