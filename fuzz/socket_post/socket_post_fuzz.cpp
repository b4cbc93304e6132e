// The credential helper's own HTTP client, reading whatever answer comes back
// on the token server's socket: the input is the raw answer, written by a
// small server on a unix socket after it has read the request. "@@" in the
// input stands for a secret token: whatever happens, no error text may hold
// it. An answer read has a final status, a body within the limit taken from
// the answer's own bytes (unless chunked), and FetchFromSocket gives the
// token only from a 200 answer.
#include "internal/githubcred/socket_post.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "fuzz/support.h"
#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/platform.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/githubcred/githubcred.h"
#include "testing/temp_dir_testing.h"

namespace {

using namespace ovrin;
namespace gh = githubcred;

constexpr std::string_view kSecret = "ghs_SECRETxSECRETxSECRET";
constexpr size_t kMaxBody = 512;

// Answers every request on its socket with the answer set last, then closes.
class Bridge {
 public:
  Bridge() {
    fd_ = base::platform::Socket(AF_UNIX);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    OVRIN_CHECK(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0,
                "cannot listen on {}", path_);
    thread_ = std::jthread([this] { serve(); });
  }
  ~Bridge() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& Path() const { return path_; }
  void Answer(std::string raw) {
    base::MutexLock l(mu_);
    answer_ = std::move(raw);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = base::platform::Accept(fd_);
      if (c < 0) continue;
      readRequest(c);
      std::string raw;
      {
        base::MutexLock l(mu_);
        raw = answer_;
      }
      (void)base::proc::WriteAll(c, raw);
      ::close(c);
    }
  }

  // Reads the request's header and its Content-Length body.
  static void readRequest(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        for (auto line : base::Split(std::string_view(in).substr(0, end), '\n')) {
          if (base::StartsWith(base::ToLowerASCII(line), "content-length:")) length = std::stoul(line.substr(15));
        }
        if (in.size() >= end + 4 + length) return;
      }
      pollfd p{c, POLLIN, 0};
      int ready = ::poll(&p, 1, 5000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
  }

  test::TempDir dir_{"fuzz-post-"};
  const std::string path_ = dir_ / "s";
  int fd_ = -1;
  base::Mutex mu_;
  std::string answer_ OVRIN_GUARDED_BY(mu_);
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

void noSecret(const base::Error& e, std::string_view what) {
  OVRIN_CHECK(e.Text().find(kSecret) == std::string::npos, "{}: the error holds the token: {}", what,
              fuzz::Show(e.Text()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge bridge;
  std::string answer;
  std::string_view in = fuzz::Text(data, size);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in.substr(i, 2) == "@@") {
      answer += kSecret;
      ++i;
    } else {
      answer += in[i];
    }
  }
  bridge.Answer(answer);

  gh::SocketPost post{.socketPath = bridge.Path(),
                      .body = R"({"repository":"acme/widgets"})",
                      .timeout = std::chrono::seconds(10),
                      .maxBody = kMaxBody};
  auto resp = gh::PostToSocket(base::Context::Background(), post);
  if (!resp) {
    noSecret(resp.error(), "PostToSocket");
  } else {
    OVRIN_CHECK(resp->status >= 200 && resp->status <= 999, "the status {}", resp->status);
    OVRIN_CHECK(resp->body.size() <= kMaxBody, "a body of {} bytes", resp->body.size());
    if (base::ToLowerASCII(answer).find("chunked") == std::string::npos) {
      OVRIN_CHECK(answer.find(resp->body) != std::string::npos, "a body that is not in the answer: {}",
                  fuzz::Show(resp->body));
    }
  }

  auto token = gh::FetchFromSocket(base::Context::Background(), bridge.Path(), "acme/widgets");
  if (!token) {
    noSecret(token.error(), "FetchFromSocket");
  } else if (!token->empty()) {
    OVRIN_CHECK(resp && resp->status == 200, "a token from an answer that {}",
                resp ? fmt::format("has the status {}", resp->status) : "could not be read");
  }
  return 0;
}
