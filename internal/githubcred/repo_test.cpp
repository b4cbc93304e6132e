#include "internal/githubcred/repo.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ovrin::githubcred {
namespace {

struct Case {
  std::string in;
  std::optional<std::string> want;
};

TEST(ParsePath, AcceptsRepositoryPathsAndRejectsEverythingElse) {
  const std::string owner39(39, 'a');
  const Case cases[] = {
      {"owner/repo", "owner/repo"},
      {"Owner/Repo.git", "Owner/Repo"},
      {"  /owner/repo/  ", "owner/repo"},
      {" owner/repo/extra/parts ", "owner/repo"},
      {"//owner/repo.git//", "owner/repo"},
      {"a-b/c.d_e-f", "a-b/c.d_e-f"},
      {owner39 + "/r", owner39 + "/r"},
      {"owner/repo.git.git", "owner/repo.git"},
      {"owner/.git", std::nullopt},
      {"owner/..", std::nullopt},
      {"owner/.", std::nullopt},
      {"owner/..git", std::nullopt},
      {"owner", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"owner//repo", std::nullopt},
      {"-owner/repo", std::nullopt},
      {"owner-/repo", std::nullopt},
      {owner39 + "a/repo", std::nullopt},
      {"own_er/repo", std::nullopt},
      {"%41cme/repo", std::nullopt},
      {"acme/re%70o", std::nullopt},
      {"acme/repo name", std::nullopt},
      {"acme/" + std::string(101, 'r'), std::nullopt},
      {"acme/" + std::string(100, 'r'), "acme/" + std::string(100, 'r')},
      // A dot segment anywhere could make the address git requests differ
      // from the repository the token is for.
      {"../acme/repo", std::nullopt},
      {"acme/repo/../../evil/x", std::nullopt},
      {"acme/repo/./info", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePath(c.in), c.want) << c.in;
}

TEST(ParseRemoteURL, KnowsGitHubRemotesOnly) {
  const Case cases[] = {
      {"git@github.com:acme/widgets.git", "acme/widgets"},
      {"  ssh://git@github.com/Acme/Widgets\n", "Acme/Widgets"},
      {"https://github.com/acme/widgets", "acme/widgets"},
      {"http://github.com/acme/widgets.git/", "acme/widgets"},
      {"https://x-access-token:secret@github.com/acme/widgets.git", "acme/widgets"},
      {"https://user@github.com/acme/widgets", "acme/widgets"},
      {"HTTPS://github.com/acme/widgets", std::nullopt},
      {"https://GitHub.com/acme/widgets", std::nullopt},
      {"https://github.com:443/acme/widgets", std::nullopt},
      {"https://github.com.evil.example/acme/widgets", std::nullopt},
      {"https://gitlab.com/acme/widgets", std::nullopt},
      {"git@gitlab.com:acme/widgets.git", std::nullopt},
      {"ssh://github.com/acme/widgets", std::nullopt},
      {"file:///srv/acme/widgets", std::nullopt},
      {"/srv/acme/widgets", std::nullopt},
      {"https://github.com/acme", std::nullopt},
      {"https://github.com/%61cme/widgets", std::nullopt},
      // A query or fragment ends an address's path.
      {"https://github.com/acme/widgets?tab=readme", "acme/widgets"},
      {"https://user@github.com/acme/widgets.git#main", "acme/widgets"},
      {"https://github.com/acme/x/..?/other/repo", std::nullopt},
      {"git@github.com:acme/wid?gets", std::nullopt},
      // The at sign must belong to the user information, not to the path,
      // query or fragment of another host's address.
      {"https://evil.example/x@github.com/acme/widgets", std::nullopt},
      {"https://evil.example?x@github.com/acme/widgets", std::nullopt},
      {"https://evil.example#x@github.com/acme/widgets", std::nullopt},
      {"https://evil.example\\x@github.com/acme/widgets", std::nullopt},
      {"https://github.com/evil@github.com/acme/widgets", std::nullopt},
      {"https://user@evil.example/@github.com/acme/widgets", std::nullopt},
      {"https://a:b@c@github.com/acme/widgets", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRemoteURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ovrin::githubcred
