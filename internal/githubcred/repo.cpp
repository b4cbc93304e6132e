#include "internal/githubcred/repo.h"

#include <re2/re2.h>

#include <vector>

#include "internal/base/text.h"

namespace ovrin::githubcred {

namespace {

// Compiled on first use, so the short-lived helper role pays only for what it
// parses.
const RE2& ownerPattern() {
  static const RE2 re("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,37}[A-Za-z0-9])?$");
  return re;
}

const RE2& namePattern() {
  static const RE2 re("^[A-Za-z0-9._-]{1,100}$");
  return re;
}

bool fullMatch(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

}  // namespace

bool ValidOwner(std::string_view name) { return fullMatch(ownerPattern(), name); }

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
  if (!ValidOwner(owner) || !fullMatch(namePattern(), name) || name == "." || name == "..") return std::nullopt;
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
