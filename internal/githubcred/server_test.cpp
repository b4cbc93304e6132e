/*
 * Starts real token servers on unix sockets and checks what clients see, what the minter is asked
 * and what stays on disk. Requests go in through request, which shows the raw status and body, or
 * through FetchFromSocket, the client side of the same exchange. FakeService answers at once from
 * settable fields and a clock that tests move by hand; BlockingMint holds a request open so that
 * cancelling and closing can happen in the middle of a mint. Minters run on the server's threads,
 * so they share state through a mutex, signals or an atomic and must outlive the server that calls
 * them.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/http.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/githubcred/githubcred.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::githubcred {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// A minter that records what it was asked and answers from a settable token.
struct FakeService {
  // Guards what the server's request threads and the test thread both touch. Release it before
  // sending a request: the minter takes the same lock, so a request sent while the test holds it
  // would get no answer.
  base::Mutex mu;
  std::vector<std::string> asked OVRIN_GUARDED_BY(mu);
  std::vector<std::string> told OVRIN_GUARDED_BY(mu);  // onMint
  std::string token OVRIN_GUARDED_BY(mu) = "ghs_secret";
  std::string granted OVRIN_GUARDED_BY(mu);  // Token.Repository; empty: none
  SysClock::duration lifetime = 1h;          // set before the server starts
  std::optional<std::string> fail OVRIN_GUARDED_BY(mu);
  // A fixed start instead of the real time, so a cached token ages just when a test moves this
  // forward.
  SysClock::time_point now OVRIN_GUARDED_BY(mu) = SysClock::time_point(std::chrono::hours(500000));

  // The name is recorded before fail is looked at, so a refused mint counts in asked too. The
  // expiry is reckoned from the fake now, which agrees with the server's clock when the server was
  // started with Opts.
  Minter Mint() {
    return [this](const base::Context&, const std::string& repo) -> base::Result<Token> {
      base::MutexLock l(mu);
      asked.push_back(repo);
      if (fail) return base::Fail(*fail);
      return Token{token, now + lifetime, granted};
    };
  }
  OnMint Told() {
    return [this](const std::string& repo) {
      base::MutexLock l(mu);
      told.push_back(repo);
    };
  }
  // Keeps the default limits and swaps the clock for now. The clock function holds a pointer to
  // this object and locks mu at each reading.
  Options Opts() {
    Options o;
    o.now = [this] {
      base::MutexLock l(mu);
      return now;
    };
    return o;
  }
  std::vector<std::string> Asked() {
    base::MutexLock l(mu);
    return asked;
  }
  std::vector<std::string> ToldRepos() {
    base::MutexLock l(mu);
    return told;
  }
};

// A refusal such as 403 comes back as a response and not as an error, which lets tests compare its
// status and body. A GET goes out without the body argument.
base::Result<base::http::Response> request(const std::string& sock, std::string body, std::string method = "POST",
                                           std::string path = "/token") {
  base::http::Request req;
  req.method = method;
  req.url = "http://unix" + path;
  req.headers = {{"Content-Type", "application/json"}};
  if (method != "GET") req.body = std::move(body);
  req.timeout = 10s;
  req.unixSocket = sock;
  return base::http::Do(base::Context::Background(), req);
}

// Pastes repo in unescaped, so the bad names in the tests reach the server's check as written. The
// result is 17 bytes longer than repo: 29 for acme/widgets.
std::string ask(const std::string& repo) { return R"({"repository":")" + repo + R"("})"; }

// True when something accepts connections at path.
bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Gives the permission bits without the file type, or 0 when lstat fails, so a missing file cannot
// pass a comparison with 0600 or 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test its own folder and FakeService. dir is set from tmp and so must be declared
// after it; a server held in a test's local variable is gone before these members are destroyed.
class ServerTest : public testing::Test {
 protected:
  // Records a failed start as a test failure and returns null. The socket has a fixed name in dir,
  // so a second start there fails while the first server lives.
  std::unique_ptr<Server> start(Options opts, const base::Context& ctx = base::Context::Background()) {
    auto s = Server::Start(ctx, dir, svc.Mint(), svc.Told(), std::move(opts));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  test::TempDir tmp{"ghsrv-"};
  const std::string dir = tmp.path;
  FakeService svc;
};

// Tries both sides of the default limit of 90: a joined path of 90 bytes stays in the given
// folder, one of 91 moves under /tmp. For 90, the folder itself is padded to 82 bytes.
TEST_F(ServerTest, LongFolderPathsPutTheSocketInAPrivateTmpFolder) {
  for (size_t len : {90, 91}) {
    SCOPED_TRACE(len);
    // A folder whose joined socket path ("/gh.sock" is 8 bytes) is len long.
    std::string folder = dir + "/" + std::string(len - dir.size() - 1 - 8, 'f');
    ASSERT_TRUE(base::fs::MakeDirs(folder));
    ASSERT_EQ(base::fs::Join(folder, "gh.sock").size(), len);
    auto s = Server::Start(base::Context::Background(), folder, svc.Mint(), svc.Told(), svc.Opts());
    ASSERT_TRUE(s) << s.error().Text();
    std::string sock = (*s)->SocketPath();
    std::string owned;
    if (len == 90) {
      EXPECT_EQ(sock, folder + "/gh.sock");
    } else {
      owned = base::fs::DirName(sock);
      EXPECT_EQ(base::fs::Base(sock), "s");
      EXPECT_EQ(base::fs::DirName(owned), "/tmp");
      EXPECT_TRUE(base::StartsWith(base::fs::Base(owned), "ovrin-gh-")) << owned;
      EXPECT_EQ(modeOf(owned), 0700u);
    }
    EXPECT_EQ(modeOf(sock), 0600u);
    auto r = request(sock, ask("acme/widgets"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);

    EXPECT_TRUE((*s)->Close());
    EXPECT_FALSE(base::fs::Exists(sock));
    if (!owned.empty()) {
      EXPECT_FALSE(base::fs::Exists(owned));
    }
    // The given folder belongs to the caller, so Close must leave it in place in both cases.
    EXPECT_TRUE(base::fs::IsDir(folder));
  }
}

// The first two requests differ in case alone, so a single recorded mint proves that the cache key
// ignores case.
TEST_F(ServerTest, AnswersWithTheTokenAndCachesItPerRepositoryIgnoringCase) {
  {
    base::MutexLock l(svc.mu);
    svc.granted = "acme/Widgets";
  }
  auto s = start(svc.Opts());
  auto first = request(s->SocketPath(), ask("Acme/Widgets"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{\"token\":\"ghs_secret\"}\n");
  EXPECT_EQ(first->Header("Content-Type"), "application/json");
  EXPECT_EQ(first->Header("Cache-Control"), "no-store");

  auto again = FetchFromSocket(base::Context::Background(), s->SocketPath(), "acme/widgets");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "ghs_secret");
  // The first miss mints with the case it arrived in; the hit neither mints
  // nor tells.
  EXPECT_EQ(svc.Asked(), std::vector<std::string>{"Acme/Widgets"});
  EXPECT_EQ(svc.ToldRepos(), std::vector<std::string>{"acme/Widgets"});

  {
    base::MutexLock l(svc.mu);
    svc.granted = "";
  }
  // With no granted name the server reports the one asked for. acme/other is not cached yet, so
  // this fetch mints and adds a second entry.
  ASSERT_TRUE(FetchFromSocket(base::Context::Background(), s->SocketPath(), "acme/other"));
  EXPECT_EQ(svc.ToldRepos(), (std::vector<std::string>{"acme/Widgets", "acme/other"}));
}

// Tries both sides of the default 120 s margin. The token lives 600 s: moving the clock on by 481
// s leaves 119 s, so the second fetch mints again, while 479 s leaves 121 s and the cached token
// is served.
TEST_F(ServerTest, MintsAgainWhenTheCachedTokenIsAboutToExpire) {
  for (auto [left, mints] : {std::pair{119s, 2u}, std::pair{121s, 1u}}) {
    SCOPED_TRACE(left.count());
    // A new service per round starts the counts and the clock over. Being declared before the
    // server, it outlives it, and the server's end frees the socket path for the next round.
    FakeService f;
    f.lifetime = 10min;
    auto s = Server::Start(base::Context::Background(), dir, f.Mint(), f.Told(), f.Opts());
    ASSERT_TRUE(s);
    ASSERT_TRUE(FetchFromSocket(base::Context::Background(), (*s)->SocketPath(), "acme/widgets"));
    {
      base::MutexLock l(f.mu);
      f.now += 10min - left;
    }
    ASSERT_TRUE(FetchFromSocket(base::Context::Background(), (*s)->SocketPath(), "acme/widgets"));
    EXPECT_EQ(f.Asked().size(), mints);
    EXPECT_EQ(f.ToldRepos().size(), mints);
  }
}

TEST_F(ServerTest, RefusesBadRequestsBeforeMinting) {
  auto s = start(svc.Opts());
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // The first two bodies exceed the 4096-byte limit in different places: one in blanks after a
  // complete object, the other inside the string. A value of the wrong JSON type gives 400, but a
  // missing or malformed name gives 422. The 40-letter owner is one letter longer than GitHub
  // allows.
  const Case cases[] = {
      {"POST", "/token", ask("acme/widgets") + std::string(4100, ' '), 400, "invalid request\n"},
      {"POST", "/token", "{\"repository\":\"acme/" + std::string(4100, 'w') + "\"}", 400, "invalid request\n"},
      {"POST", "/token", "not json", 400, "invalid request\n"},
      {"POST", "/token", "[\"acme/widgets\"]", 400, "invalid request\n"},
      {"POST", "/token", R"({"repository":7})", 400, "invalid request\n"},
      {"POST", "/token", "{}", 422, "invalid repository\n"},
      {"POST", "/token", ask("acme/../evil/widgets"), 422, "invalid repository\n"},
      {"POST", "/token", ask("acme"), 422, "invalid repository\n"},
      {"POST", "/token", ask("%61cme/widgets"), 422, "invalid repository\n"},
      {"POST", "/token", ask(std::string(40, 'a') + "/widgets"), 422, "invalid repository\n"},
      {"GET", "/token", "", 405, "Method Not Allowed\n"},
      {"POST", "/token/x", ask("acme/widgets"), 404, "404 page not found\n"},
      {"POST", "/", ask("acme/widgets"), 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    auto r = request(s->SocketPath(), c.body, c.method, c.path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_TRUE(base::StartsWith(r->Header("Content-Type"), "text/plain"));
  }
  EXPECT_TRUE(svc.Asked().empty());
  // A request at the limit is still read.
  std::string body = ask("acme/widgets");
  // JSON allows blanks after the object: 29 bytes of request and 4067 blanks make exactly 4096.
  body += std::string(4096 - body.size(), ' ');
  auto r = request(s->SocketPath(), body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Each case is asked twice, and two recorded mints show that a refusal is not remembered. An empty
// token is refused as well, although the minter returned success.
TEST_F(ServerTest, MintFailuresAreRefusedAndNotCached) {
  auto s = start(svc.Opts());
  struct Case {
    std::optional<std::string> fail;
    std::string token;
    std::string answer;
  };
  for (const Case& c :
       {Case{std::nullopt, "", "empty token\n"}, Case{"this repository is not shared with the task", "t",
                                                      "this repository is not shared "
                                                      "with the task\n"}}) {
    {
      base::MutexLock l(svc.mu);
      svc.fail = c.fail;
      svc.token = c.token;
      svc.asked.clear();
    }
    for (int i = 0; i < 2; ++i) {
      auto r = request(s->SocketPath(), ask("acme/widgets"));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(r->body, c.answer);
    }
    EXPECT_EQ(svc.Asked().size(), 2u);
  }
  EXPECT_TRUE(svc.ToldRepos().empty());
  // fail is still set from the last case. The client's error carries the status alone, not the
  // reason the server put in the body.
  auto f = FetchFromSocket(base::Context::Background(), s->SocketPath(), "acme/widgets");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "bridge returned 403 Forbidden");
}

// A minter that waits until released or until its context ends.
struct BlockingMint {
  // entered tells the test that the server has reached the minter; release lets the mint succeed.
  base::Signal entered, release;
  std::atomic<bool> cancelled{false};
  Minter Mint() {
    return [this](const base::Context& ctx, const std::string&) -> base::Result<Token> {
      entered.Close();
      // A result of 0 names the first source listed, the context. The 10 s bound keeps a failing
      // test from hanging.
      if (base::WaitFirst({base::On(ctx), base::On(release)}, 10s) == 0) {
        cancelled = true;
        return base::Fail(*ctx.Err());
      }
      return Token{"ghs_late", SysClock::now() + 1h, ""};
    };
  }
};

TEST_F(ServerTest, EndingTheTaskCancelsMintsInProgress) {
  BlockingMint m;
  auto [task, cancel] = base::WithCancel(base::Context::Background());
  auto s = Server::Start(task, dir, m.Mint(), nullptr);
  ASSERT_TRUE(s);
  // Holds a failure until the client thread replaces it. It is read after join, so it needs no
  // lock.
  base::Result<base::http::Response> r = base::Fail("not sent");
  std::jthread client([&] { r = request((*s)->SocketPath(), ask("acme/widgets")); });
  // Cancelling before the mint has begun would not exercise a mint in progress.
  ASSERT_TRUE(m.entered.Wait(10s));
  cancel();
  client.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "context canceled\n");
  EXPECT_TRUE(m.cancelled);
}

// Close blocks until the request ends, so it runs on its own thread. The order matters: the mint
// is entered, Close begins, new connections are refused, and then the mint is released, which must
// happen within the default 2 s shutdown limit.
TEST_F(ServerTest, CloseLetsARequestInProgressFinish) {
  BlockingMint m;
  auto s = Server::Start(base::Context::Background(), dir, m.Mint(), nullptr);
  ASSERT_TRUE(s);
  std::string sock = (*s)->SocketPath();
  base::Result<base::http::Response> r = base::Fail("not sent");
  std::jthread client([&] { r = request(sock, ask("acme/widgets")); });
  ASSERT_TRUE(m.entered.Wait(10s));
  base::Result<void> closed = base::Fail("not closed");
  std::jthread closer([&] { closed = (*s)->Close(); });
  // New connections are refused while the request in progress goes on.
  for (int i = 0; i < 5000 && canConnect(sock); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(canConnect(sock));
  m.release.Close();
  closer.join();
  client.join();
  EXPECT_TRUE(closed) << closed.error().Text();
  ASSERT_TRUE(r) << r.error().Text();
  // This mint succeeded with a null onMint, so the server must accept having none.
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(base::fs::Exists(sock));
}

// release is never closed and the mint would wait 10 s, so Close runs into its 50 ms limit and has
// to cancel it.
TEST_F(ServerTest, CloseCancelsMintsThatOutlastTheLimit) {
  BlockingMint m;
  Options o;
  o.shutdownLimit = 50ms;
  auto s = Server::Start(base::Context::Background(), dir, m.Mint(), nullptr, o);
  ASSERT_TRUE(s);
  std::jthread client([&] { (void)request((*s)->SocketPath(), ask("acme/widgets")); });
  ASSERT_TRUE(m.entered.Wait(10s));
  auto closed = (*s)->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), base::DeadlineExceeded()));
  // Checked before the client thread is joined: Close must not return until the cancelled mint has
  // seen its context end.
  EXPECT_TRUE(m.cancelled);
  EXPECT_FALSE(base::fs::Exists((*s)->SocketPath()));
}

// Sends a request line but not the empty line that ends a header, and expects the server to hang
// up after 50 ms.
TEST_F(ServerTest, DropsAConnectionThatSendsNoHeader) {
  Options o = svc.Opts();
  o.readHeaderTimeout = 50ms;
  auto s = start(o);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s->SocketPath().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_GT(::write(fd, "POST /token HTTP/1.1\r\n", 22), 0);
  // Bounds the read: if the server kept the connection open, read would return -1 after 5 s
  // instead of the 0 that a close gives.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // closed by the server, not by the 5 s guard
  ::close(fd);
}

TEST_F(ServerTest, StartFailuresLeaveNothingBehind) {
  auto missing = Server::Start(base::Context::Background(), dir + "/missing", svc.Mint(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "listen unix " + dir + "/missing/gh.sock: No such file or directory");

  // A socket that is already there is not ours to remove.
  auto first = start(svc.Opts());
  auto second = Server::Start(base::Context::Background(), dir, svc.Mint(), nullptr);
  ASSERT_FALSE(second);
  auto r = request(first->SocketPath(), ask("acme/widgets"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  // A folder for the long path whose own path is still too long for a socket.
  std::string tmp = dir + "/" + std::string(100, 't');
  ASSERT_TRUE(base::fs::MakeDirs(tmp));
  Options o;
  o.tmpDir = tmp;
  // tmp is over 100 bytes, so gh.sock inside it exceeds 90 and the server turns to a new folder
  // under tmpDir, which is tmp again. That path is longer than the 108 bytes a Linux socket
  // address holds, so Start fails, and an empty tmp shows that the new folder was removed.
  auto s = Server::Start(base::Context::Background(), tmp, svc.Mint(), nullptr, o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace ovrin::githubcred
