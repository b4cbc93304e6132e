// The token server of the credential bridge, fed raw bytes on its unix socket
// as a local process could send them. Whatever arrives, every answer is a
// well-formed HTTP/1.1 response, a token is only minted for a valid
// repository path and only handed out in a 200 answer, and the server still
// serves a proper request afterwards.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "fuzz/support.h"
#include "internal/base/fs.h"
#include "internal/base/http.h"
#include "internal/base/mutex.h"
#include "internal/base/platform.h"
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
  std::vector<std::string> asked OVRIN_GUARDED_BY(mu);
  std::unique_ptr<gh::Server> server;

  Bridge() {
    gh::Options opts;
    opts.readHeaderTimeout = std::chrono::seconds(2);
    auto s = gh::Server::Start(
        base::Context::Background(), dir,
        [this](const base::Context&, const std::string& repo) -> base::Result<gh::Token> {
          base::MutexLock l(mu);
          asked.push_back(repo);
          return gh::Token{std::string(kToken), std::chrono::system_clock::now(), ""};  // never cached
        },
        nullptr, opts);
    OVRIN_CHECK(s, "the token server did not start: {}", s ? "" : s.error().Text());
    server = std::move(*s);
  }
  ~Bridge() { (void)server->Close(); }
};

// Writes the bytes, ends the writing side and reads the whole reply.
std::string exchange(const std::string& path, std::string_view bytes) {
  int fd = base::platform::Socket(AF_UNIX);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  OVRIN_CHECK(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "cannot connect");
  // libFuzzer's timer signal interrupts system calls now and then.
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = base::platform::Send(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close on a bad request
    off += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    OVRIN_CHECK(ready == 1, "no end of the reply within 10 seconds after {}\nto {}", fuzz::Show(reply),
                fuzz::Show(bytes));
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(fd);
  return reply;
}

// Splits a reply into responses and checks each one's form.
void checkReplies(std::string_view reply, std::string_view sent) {
  while (!reply.empty()) {
    OVRIN_CHECK(base::StartsWith(reply, "HTTP/1.1 "), "a reply that is no HTTP response: {}\nto {}", fuzz::Show(reply),
                fuzz::Show(sent));
    size_t end = reply.find("\r\n\r\n");
    OVRIN_CHECK(end != std::string_view::npos, "a response without the end of its header");
    std::string_view head = reply.substr(0, end);
    int status = std::stoi(std::string(head.substr(9, 3)));
    size_t length = 0;
    for (auto line : base::Split(head, '\n')) {
      if (base::StartsWith(base::ToLowerASCII(line), "content-length:")) length = std::stoul(line.substr(15));
    }
    std::string_view body = reply.substr(end + 4, length);
    OVRIN_CHECK(body.size() == length, "a body shorter than its length");
    if (status == 200) {
      auto j = nlohmann::json::parse(body, nullptr, false);
      OVRIN_CHECK(j.is_object() && j["token"] == kToken, "a 200 answer {}", fuzz::Show(body));
    } else {
      OVRIN_CHECK(body.find(kToken) == std::string_view::npos, "the token in a {} answer", status);
    }
    reply.remove_prefix(end + 4 + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge bridge;
  std::string_view in = fuzz::Text(data, size);
  {
    base::MutexLock l(bridge.mu);
    bridge.asked.clear();
  }
  checkReplies(exchange(bridge.server->SocketPath(), in), in);
  {
    base::MutexLock l(bridge.mu);
    for (const auto& repo : bridge.asked) {
      auto again = gh::ParsePath(repo);
      OVRIN_CHECK(again && *again == repo, "minted for {}", fuzz::Show(repo));
    }
  }

  // Still serving.
  auto token = gh::FetchFromSocket(base::Context::Background(), bridge.server->SocketPath(), "acme/widgets");
  OVRIN_CHECK(token && *token == kToken, "the server stopped serving after {}: {}", fuzz::Show(in),
              token ? *token : token.error().Text());
  return 0;
}
