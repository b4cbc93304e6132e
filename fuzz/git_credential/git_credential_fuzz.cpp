// The `git-credential` role as git runs it: the input is git's credential
// description on standard input. The helper talks to a real token server on a
// unix socket whose minter records what it is asked for. A token must be
// written (in git's exact form) and minted for exactly the repository of the
// description's https GitHub path, and for nothing else; other operations
// read nothing and write nothing.
#include <map>
#include <sstream>

#include "fuzz/support.h"
#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/githubcred/githubcred.h"
#include "testing/temp_dir_testing.h"

namespace {

using namespace ovrin;
namespace gh = githubcred;

constexpr std::string_view kToken = "ghs_fuzzToken0123456789";

struct Bridge {
  test::TempDir tmp{"fuzz-gh-"};
  const std::string dir = tmp.path;
  base::Mutex mu;
  std::vector<std::string> asked OVRIN_GUARDED_BY(mu);  // repositories minted for, this input
  std::unique_ptr<gh::Server> server;

  Bridge() {
    gh::Options opts;
    opts.refreshMargin = std::chrono::hours(24 * 365);  // every request mints
    auto s = gh::Server::Start(
        base::Context::Background(), dir,
        [this](const base::Context&, const std::string& repo) -> base::Result<gh::Token> {
          base::MutexLock l(mu);
          asked.push_back(repo);
          return gh::Token{std::string(kToken), std::chrono::system_clock::now() + std::chrono::hours(1), ""};
        },
        nullptr, opts);
    OVRIN_CHECK(s, "the token server did not start: {}", s ? "" : s.error().Text());
    server = std::move(*s);
  }
  ~Bridge() { (void)server->Close(); }
};

// git's description as git documents it: "key=value" lines up to a blank
// line or the end, the last of a key counting, read from its first 16 KiB.
std::map<std::string, std::string> description(std::string_view in) {
  std::map<std::string, std::string> attrs;
  in = in.substr(0, 16384);
  for (size_t start = 0; start < in.size();) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    bool last = nl == std::string_view::npos;
    start = last ? in.size() : nl + 1;
    if (!last && (line.empty() || line == "\r")) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto eq = line.find('='); eq != std::string_view::npos) {
      attrs[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
  }
  return attrs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge bridge;
  std::string_view in = fuzz::Text(data, size);
  const std::string sock = bridge.server->SocketPath();

  for (const char* op : {"store", "erase"}) {
    std::istringstream input{std::string(in)};
    std::ostringstream output;
    auto r = gh::RunHelper(base::Context::Background(), {op}, sock, input, output);
    OVRIN_CHECK(r && output.str().empty() && input.tellg() == 0, "\"{}\" read or wrote something", op);
  }

  {
    base::MutexLock l(bridge.mu);
    bridge.asked.clear();
  }
  std::istringstream input{std::string(in)};
  std::ostringstream output;
  auto r = gh::RunHelper(base::Context::Background(), {"get"}, sock, input, output);
  OVRIN_CHECK(r, "the helper failed: {}", r ? "" : r.error().Text());

  base::MutexLock l(bridge.mu);
  auto attrs = description(in);
  std::optional<std::string> repo;
  if (base::EqualFoldASCII(attrs["protocol"], "https") && base::EqualFoldASCII(attrs["host"], "github.com")) {
    repo = gh::ParsePath(attrs["path"]);
  }
  // The server reads the helper's "owner/repo" as a path again, so a name
  // ending in ".git.git" loses a second ".git" (GitHub allows no such name),
  // and ".git.git" itself becomes no name: the server refuses it, and the
  // helper answers nothing.
  std::optional<std::string> minted = repo ? gh::ParsePath(*repo) : std::nullopt;
  if (minted) {
    const std::string want =
        fmt::format("protocol=https\nhost=github.com\nusername=x-access-token\npassword={}\n\n", kToken);
    OVRIN_CHECK(output.str() == want, "the answer for {} is {}", *repo, fuzz::Show(output.str()));
    OVRIN_CHECK(bridge.asked == std::vector<std::string>{*minted}, "minted for {} repositories instead of {}",
                bridge.asked.size(), *minted);
  } else {
    OVRIN_CHECK(output.str().empty(), "a token for no GitHub repository: {}", fuzz::Show(in));
    OVRIN_CHECK(bridge.asked.empty(), "minted {} without a repository", fuzz::Show(bridge.asked[0]));
  }
  return 0;
}
