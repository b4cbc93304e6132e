#include <csignal>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/errtext.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/githubcred/githubcred.h"
#include "internal/githubcred/socket_post.h"

namespace ovrin::githubcred {

namespace {

constexpr size_t kMaxDescription = 16384;
constexpr size_t kMaxAnswer = 16384;

// Git's credential description: name=value lines up to an empty line, read
// from at most kMaxDescription bytes. A later line overrides an earlier one.
std::map<std::string, std::string> readDescription(std::istream& in) {
  std::map<std::string, std::string> attrs;
  std::string line;
  size_t total = 0;
  auto take = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto eq = line.find('='); eq != std::string::npos) attrs[line.substr(0, eq)] = line.substr(eq + 1);
  };
  for (int c; total < kMaxDescription && (c = in.get()) != std::char_traits<char>::eof(); ++total) {
    if (c != '\n') {
      line.push_back(char(c));
      continue;
    }
    if (line.empty() || line == "\r") return attrs;
    take();
    line.clear();
  }
  take();  // a last line without a line feed, or the part of it within the limit
  return attrs;
}

// A value git reads as the rest of one line. A line break, a carriage return
// or a NUL inside would end it early and let the value write credential lines
// of its own ("password=x\nhost=elsewhere").
bool oneLine(std::string_view value) {
  return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// Writes git's credential answer; nothing at all when a value is not one line.
// Fails only when the answer cannot be written.
base::Result<void> answer(std::ostream& out, std::string_view username, std::string_view password) {
  if (!oneLine(username) || !oneLine(password)) {
    // Said without the value: the helper's standard error reaches the agent.
    base::Log(
        "git-credential: the bridge's credential holds a line break, a carriage return or a NUL; "
        "none was given to git");
    return base::Ok();
  }
  out << "protocol=https\nhost=" << kGitHubHost << "\nusername=" << username << "\npassword=" << password << "\n\n";
  out.flush();
  if (!out) return base::Fail("the credential answer could not be written");
  return base::Ok();
}

}  // namespace

base::Result<std::string> FetchFromSocket(const base::Context& ctx, const std::string& socketPath,
                                          const std::string& repository) {
  nlohmann::json req = nlohmann::json::object();
  req["repository"] = repository;
  SocketPost post{.socketPath = socketPath,
                  .body = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  .timeout = std::chrono::seconds(20),
                  .maxBody = kMaxAnswer};
  auto resp = PostToSocket(ctx, post);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    // Only the standard reason phrase: a server's own is bytes of its answer.
    std::string line = "bridge returned " + std::to_string(resp->status);
    if (auto reason = base::http::StatusText(resp->status); !reason.empty()) line.append(" ").append(reason);
    return base::Fail(line);
  }
  if (resp->cut) return base::Fail(std::string(kUnreadableAnswer));
  // The parser's own messages quote the text read, which is the token: they
  // are not passed on.
  auto answer = nlohmann::json::parse(resp->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return base::Fail(std::string(kUnreadableAnswer));
  std::string token;
  if (base::json::Read(answer, "token", token)) return base::Fail(std::string(kUnreadableAnswer));
  return token;
}

base::Result<void> RunHelper(const base::Context& ctx, const std::vector<std::string>& args,
                             const std::string& socketPath, std::istream& in, std::ostream& out) {
  // Git's "store" and "erase" have nothing to do here: tokens live in the
  // bridge's memory only.
  if (args.empty() || args[0] != "get" || socketPath.empty()) return base::Ok();
  auto attrs = readDescription(in);
  if (!base::EqualFoldASCII(attrs["protocol"], "https") || !base::EqualFoldASCII(attrs["host"], kGitHubHost)) {
    return base::Ok();
  }
  auto repo = ParsePath(attrs["path"]);
  if (!repo) return base::Ok();
  auto token = FetchFromSocket(ctx, socketPath, *repo);
  if (!token || token->empty()) return base::Ok();
  base::errtext::KeepSecret(*token);
  return answer(out, "x-access-token", *token);
}

base::Result<void> Main(const base::Context& ctx, const std::vector<std::string>& args) {
  // A git that went away makes the write fail with an error, not end the
  // process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  return RunHelper(ctx, args, base::proc::Getenv(std::string(kSocketVariable)), std::cin, std::cout);
}

}  // namespace ovrin::githubcred
