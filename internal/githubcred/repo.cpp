#include "internal/githubcred/repo.h"

#include <algorithm>
#include <vector>

#include "internal/base/text.h"

namespace ovrin::githubcred {

namespace {

// Plain loops rather than patterns: the helper role checks one path per
// process, and compiling a pattern would cost it more than the rest of its
// work.
bool letterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 100 letters, digits, ".", "_" and "-".
bool validName(std::string_view name) {
  return !name.empty() && name.size() <= 100 && std::all_of(name.begin(), name.end(), [](char c) {
    return letterOrDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

bool ValidOwner(std::string_view name) {
  return !name.empty() && name.size() <= 39 && letterOrDigit(name.front()) && letterOrDigit(name.back()) &&
         std::all_of(name.begin(), name.end(), [](char c) { return letterOrDigit(c) || c == '-'; });
}

std::optional<std::string> ParsePath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string> parts = base::Split(p, '/');
  if (parts.size() < 2) return std::nullopt;
  // A dot segment would let the address git finally requests differ from the
  // repository the token was granted for ("o/r/../../x/y" is x/y to curl).
  for (const std::string& part : parts) {
    if (part == "." || part == "..") return std::nullopt;
  }
  const std::string& owner = parts[0];
  std::string_view name = parts[1];
  if (base::EndsWith(name, ".git")) name.remove_suffix(4);
  if (!ValidOwner(owner) || !validName(name) || name == "." || name == "..") return std::nullopt;
  return owner + "/" + std::string(name);
}

std::optional<std::string> ParseRemoteURL(std::string_view url) {
  std::string_view u = base::TrimSpace(url);
  const std::string host(kGitHubHost);
  // In an address (unlike the scp-like form) a query or a fragment is no
  // part of the path: "o/r/..?x" addresses the owner's page, not o/r.
  auto addressPath = [](std::string_view rest) { return ParsePath(rest.substr(0, rest.find_first_of("?#"))); };
  if (const std::string scp = "git@" + host + ":"; base::StartsWith(u, scp)) return ParsePath(u.substr(scp.size()));
  for (const std::string& prefix : {"ssh://git@" + host + "/", "https://" + host + "/", "http://" + host + "/"}) {
    if (base::StartsWith(u, prefix)) return addressPath(u.substr(prefix.size()));
  }
  // https with user information: the at sign must sit in the authority, that
  // is before the first "/", "?", "#" or "\"; otherwise
  // "https://evil.example/x@github.com/o/r" would pass for o/r.
  constexpr std::string_view scheme = "https://";
  if (!base::StartsWith(u, scheme)) return std::nullopt;
  std::string_view rest = u.substr(scheme.size());
  size_t at = rest.find('@');
  if (at == std::string_view::npos || rest.substr(0, at).find_first_of("/?#\\") != std::string_view::npos) {
    return std::nullopt;
  }
  rest = rest.substr(at + 1);
  if (!base::StartsWith(rest, host + "/")) return std::nullopt;
  return addressPath(rest.substr(host.size() + 1));
}

}  // namespace ovrin::githubcred
