#include <charconv>
#include <climits>
#include <set>
#include <utility>

#include "internal/base/text.h"
#include "internal/githubcred/githubcred.h"

namespace ovrin::githubcred {

namespace {

// The program as one shell word: git runs "!..." helpers through the shell.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The last GIT_CONFIG_COUNT of environ; 0 when missing, not a number or below 1.
long configBase(const std::vector<std::string>& environ) {
  constexpr std::string_view name = "GIT_CONFIG_COUNT=";
  long base = 0;
  for (const std::string& e : environ) {
    if (!base::StartsWith(e, name)) continue;
    std::string_view v = std::string_view(e).substr(name.size());
    long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Counts beyond an int are unreadable to git as well; refusing them here
    // keeps the numbering from overflowing.
    base = (ec == std::errc() && end == v.data() + v.size() && n >= 1 && n <= INT_MAX) ? n : 0;
  }
  return base;
}

}  // namespace

std::vector<std::string> GitEnv(const std::vector<std::string>& environ, const std::string& exe,
                                const std::string& socketPath, const std::vector<std::string>& owners) {
  const std::string host(kGitHubHost);
  const std::string helper = "!" + shellQuote(exe) + " git-credential";
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("credential.https://" + host + ".useHttpPath", "true");
  std::set<std::string> taken;
  for (const std::string& raw : owners) {
    std::string owner(base::TrimSpace(raw));
    if (!ValidOwner(owner) || !taken.insert(base::ToLowerASCII(owner)).second) continue;
    const std::string address = "https://" + host + "/" + owner;
    // The empty value clears helpers configured elsewhere for these
    // repositories, so no other credential reaches them.
    entries.emplace_back("credential." + address + ".helper", "");
    entries.emplace_back("credential." + address + ".helper", helper);
    entries.emplace_back("url." + address + "/.insteadOf", "git@" + host + ":" + owner + "/");
    entries.emplace_back("url." + address + "/.insteadOf", "ssh://git@" + host + "/" + owner + "/");
  }
  const long base = configBase(environ);
  std::vector<std::string> out;
  out.push_back(std::string(kSocketVariable) + "=" + socketPath);
  out.push_back("GIT_TERMINAL_PROMPT=0");
  out.push_back("GIT_CONFIG_COUNT=" + std::to_string(base + long(entries.size())));
  for (size_t j = 0; j < entries.size(); ++j) {
    const std::string n = std::to_string(base + long(j));
    out.push_back("GIT_CONFIG_KEY_" + n + "=" + entries[j].first);
    out.push_back("GIT_CONFIG_VALUE_" + n + "=" + entries[j].second);
  }
  return out;
}

}  // namespace ovrin::githubcred
