// Names that arrive from outside and end up in git's configuration or in
// folder names: repository paths from git's credential requests, remote
// addresses of folders, GitHub owners of a task (laid into the agent's git
// environment) and a new project's name (made into a folder). The input's
// first line is the executable path, lines starting "GIT_" are the
// environment, and the rest are names; the whole input is also read as one
// path and one remote address.
#include <memory>
#include <set>

#include <curl/curl.h>
#include <re2/re2.h>

#include "fuzz/support.h"
#include "internal/base/text.h"
#include "internal/githubcred/githubcred.h"
#include "internal/workspace/workspace.h"

namespace {

using namespace ovrin;
namespace gh = githubcred;

// Both ends are anchored, and the length is passed along, so a zero byte or trailing text in the
// name counts against the match instead of ending it.
bool full(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

// Takes a repository that one of the readers accepted, so a refused name never gets here. `from`
// only serves the failure message.
void checkRepo(const std::string& r, std::string_view from) {
  // The owner is 1 to 39 characters: one first, up to 37 in the middle and one last, with no
  // hyphen at either end.
  static const RE2 repo("[A-Za-z0-9](?:[A-Za-z0-9-]{0,37}[A-Za-z0-9])?/[A-Za-z0-9._-]{1,100}");
  OVRIN_CHECK(full(repo, r), "{} gave the repository {}", fuzz::Show(from), fuzz::Show(r));
  // The pattern lets a name consist of dots alone, so "." and "..", which would mean folders in a
  // path, are ruled out separately.
  std::string_view name = std::string_view(r).substr(r.find('/') + 1);
  OVRIN_CHECK(name != "." && name != "..", "{} gave the repository {}", fuzz::Show(from), r);
  // Exactly one ".git" may come off: "o/a" must come back from "o/a.git", and "o/a.git" from
  // "o/a.git.git".
  auto again = gh::ParsePath(r + ".git");
  OVRIN_CHECK(again && *again == r, "{}.git reads as {}", r, again ? *again : "nothing");
}

// The host and path of a URL as libcurl reads it.
std::optional<std::pair<std::string, std::string>> curlView(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // libcurl allocates each part for the caller, so it is copied and then released with curl_free.
  auto part = [&](CURLUPart what) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), what, &v, 0) != CURLUE_OK) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto host = part(CURLUPART_HOST);
  auto path = part(CURLUPART_PATH);
  if (!host || !path) return std::nullopt;
  return std::pair{*host, *path};
}

// Refusing an address is always acceptable here; only an accepted one has to prove that it names
// the same repository to libcurl.
void remote(std::string_view url) {
  auto r = gh::ParseRemoteURL(url);
  if (!r) return;
  checkRepo(*r, url);
  // The repository must be the one the address names to a URL reader.
  std::string u(base::TrimSpace(url));
  if (!base::StartsWith(u, "https://") && !base::StartsWith(u, "http://") && !base::StartsWith(u, "ssh://")) {
    OVRIN_CHECK(base::StartsWith(u, "git@github.com:"), "{} is no form of GitHub remote", fuzz::Show(u));
    return;
  }
  // curlView passes a C string, so libcurl would also see only the part before the zero byte and
  // judge a different address.
  if (u.find('\0') != std::string::npos) return;  // git's settings hold no zero bytes
  auto seen = curlView(u);
  if (!seen) return;  // not a URL libcurl reads; git would not fetch it either
  OVRIN_CHECK(base::EqualFoldASCII(seen->first, "github.com"), "{} is {} on {}, not on GitHub", fuzz::Show(u), *r,
              fuzz::Show(seen->first));
  auto byPath = gh::ParsePath(seen->second);
  OVRIN_CHECK(byPath && *byPath == *r, "{} is {}, but its path {} is {}", fuzz::Show(u), *r, fuzz::Show(seen->second),
              byPath ? *byPath : "nothing");
}

// Reads back one shell word made of single-quoted pieces and \' .
std::optional<std::string> shellWord(std::string_view s) {
  // For example 'it'\''s' yields it, then a quote, then s: "it's". Any character outside the
  // quotes other than \' makes the word unreadable.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (s.substr(i, 2) == "\\'") {
      out.push_back('\'');
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Works out the expected settings independently of GitEnv: three fixed entries, then key and value
// pairs numbered after those the environment already counts.
void gitEnv(const std::vector<std::string>& environ, const std::string& exe, const std::vector<std::string>& owners) {
  const std::string sock = "/tmp/ovrin-gh-x/s";
  auto env = gh::GitEnv(environ, exe, sock, owners);
  OVRIN_CHECK(env.size() >= 3 && env[0] == "OVRIN_GITHUB_SOCK=" + sock && env[1] == "GIT_TERMINAL_PROMPT=0",
              "GitEnv does not start with the socket and the prompt");

  long base = 0;
  for (const auto& e : environ) {
    // The last count in the environment wins, and a malformed last one sets the base back to 0.
    // The prefix is 17 characters long.
    if (!base::StartsWith(e, "GIT_CONFIG_COUNT=")) continue;
    std::string v = e.substr(17);
    long n = v.empty() ? 0 : 1;  // digits only, at most INT32_MAX, at least 1
    int64_t value = 0;
    for (char c : v) {
      // The limit is tested after each digit and the loop then stops, so `value` cannot overflow.
      // "12" gives 12; "1x" and "2147483648" give 0.
      if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > INT32_MAX) n = 0;
      if (n == 0) break;
    }
    base = n && value >= 1 ? long(value) : 0;
  }
  // Each setting takes two strings: with 9 strings and a base of 2, (9 - 3) / 2 = 3 settings are
  // added and the count must be 5.
  OVRIN_CHECK(env[2] == "GIT_CONFIG_COUNT=" + std::to_string(base + long(env.size() - 3) / 2),
              "{} for {} entries after {}", env[2], (env.size() - 3) / 2, base);

  std::set<std::string> valid;
  std::set<std::string> lowered;
  static const RE2 ownerShape("[A-Za-z0-9](?:[A-Za-z0-9-]{0,37}[A-Za-z0-9])?");
  for (const auto& raw : owners) {
    std::string o(base::TrimSpace(raw));
    OVRIN_CHECK(gh::ValidOwner(o) == full(ownerShape, o), "{} is {} an owner", fuzz::Show(o),
                gh::ValidOwner(o) ? "wrongly" : "wrongly not");
    // Owners that differ only in case count once, in the spelling that came first: "Octo" and then
    // "octo" leave only "Octo".
    if (gh::ValidOwner(o) && lowered.insert(base::ToLowerASCII(o)).second) valid.insert(o);
  }
  static const RE2 helperKey(R"(credential\.https://github\.com/([^/]+)\.helper)");
  static const RE2 insteadKey(R"(url\.https://github\.com/([^/]+)/\.insteadOf)");
  const std::string helper = "!" + std::string(1, '\'');
  std::set<std::string> seen;
  // The condition amounts to i < env.size(), so a last key with no value still enters the loop and
  // fails the check below.
  for (size_t i = 3; i + 1 < env.size() + 1; i += 2) {
    OVRIN_CHECK(i + 1 < env.size(), "a key without its value");
    // Numbers go on from the inherited settings so that none is replaced: with a base of 2, the
    // pair at i = 5 is number 3.
    const std::string n = std::to_string(base + long(i - 3) / 2);
    const std::string k = "GIT_CONFIG_KEY_" + n + "=", v = "GIT_CONFIG_VALUE_" + n + "=";
    OVRIN_CHECK(base::StartsWith(env[i], k) && base::StartsWith(env[i + 1], v), "entry {} is {}", n,
                fuzz::Show(env[i]));
    std::string key = env[i].substr(k.size()), value = env[i + 1].substr(v.size());
    std::string owner;
    // git leaves the path out of credential requests over http unless this is set, and the
    // repository is told from the path.
    if (key == "credential.https://github.com.useHttpPath") {
      OVRIN_CHECK(value == "true", "useHttpPath is {}", fuzz::Show(value));
    } else if (RE2::FullMatch(key, helperKey, &owner)) {
      // An empty helper is valid too: git takes it as clearing the helpers configured before it.
      if (!value.empty()) {
        OVRIN_CHECK(base::EndsWith(value, " git-credential") && value[0] == '!', "the helper is {}", fuzz::Show(value));
        // The 16 characters taken off are the leading "!" and the 15 of " git-credential". The
        // check above ensures that both are there, so the subtraction cannot wrap.
        auto word = shellWord(std::string_view(value).substr(1, value.size() - 16));
        OVRIN_CHECK(word && *word == exe, "the helper {} does not run {}", fuzz::Show(value), fuzz::Show(exe));
      }
    } else if (RE2::FullMatch(key, insteadKey, &owner)) {
      // git replaces an address prefix equal to the value with the URL in the key, so both ssh
      // forms must carry the same owner as the key.
      OVRIN_CHECK(value == "git@github.com:" + owner + "/" || value == "ssh://git@github.com/" + owner + "/",
                  "{} rewrites {}", key, fuzz::Show(value));
    } else {
      fuzz::Failed(__FILE__, __LINE__, "key", "an unexpected key " + fuzz::Show(key));
    }
    if (!owner.empty()) {
      OVRIN_CHECK(valid.count(owner), "the owner {} got into git's configuration", fuzz::Show(owner));
      seen.insert(owner);
    }
  }
  // The loop has already turned away owners that are not valid; equality also catches a valid one
  // left out.
  OVRIN_CHECK(seen == valid, "{} of {} valid owners were configured", seen.size(), valid.size());
}

// Every name, even an empty one or one of symbols alone, must give a folder name of 1 to 40
// characters, and slugging that again must not change it.
void slug(const std::string& name) {
  static const RE2 form("[a-z0-9]+(?:-[a-z0-9]+)*");
  std::string s = workspace::slug(name);
  OVRIN_CHECK(s.size() <= 40 && full(form, s), "the project {} became the folder {}", fuzz::Show(name), fuzz::Show(s));
  OVRIN_CHECK(workspace::slug(s) == s, "the folder name {} is not its own slug", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (auto r = gh::ParsePath(in)) checkRepo(*r, in);
  remote(in);
  slug(std::string(in));

  std::vector<std::string> lines = base::Split(in, '\n');
  std::string exe = lines[0];
  // The system ends a path at a zero byte, so no real executable path contains one.
  std::erase(exe, '\0');
  std::vector<std::string> environ, owners;
  for (size_t i = 1; i < lines.size(); ++i) {
    (base::StartsWith(lines[i], "GIT_") ? environ : owners).push_back(lines[i]);
    if (auto r = gh::ParsePath(lines[i])) checkRepo(*r, lines[i]);
    remote(lines[i]);
    slug(lines[i]);
    // Here the length is tested apart from the pattern, and on the untrimmed line, so surrounding
    // spaces must make an owner invalid.
    static const RE2 owner("[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?");
    OVRIN_CHECK(gh::ValidOwner(lines[i]) == (lines[i].size() <= 39 && full(owner, lines[i])), "ValidOwner({})",
                fuzz::Show(lines[i]));
  }
  gitEnv(environ, exe, owners);
  return 0;
}
