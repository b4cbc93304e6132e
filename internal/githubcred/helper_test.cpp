#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/githubcred/githubcred.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::githubcred {
namespace {

using namespace std::chrono_literals;

const std::string kAnswer = "protocol=https\nhost=github.com\nusername=x-access-token\npassword=ghs_secret\n\n";

class HelperTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start(
        base::Context::Background(), dir,
        [this](const base::Context&, const std::string& repo) -> base::Result<Token> {
          base::MutexLock l(mu);
          asked.push_back(repo);
          if (repo == "acme/refused") return base::Fail("not shared");
          return Token{"ghs_secret", std::chrono::system_clock::now() + std::chrono::hours(1), ""};
        },
        nullptr);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
  }
  void TearDown() override { server.reset(); }
  std::vector<std::string> Asked() {
    base::MutexLock l(mu);
    return asked;
  }

  test::TempDir tmp{"ghhelp-"};
  const std::string dir = tmp.path;
  std::unique_ptr<Server> server;
  base::Mutex mu;
  std::vector<std::string> asked OVRIN_GUARDED_BY(mu);
};

TEST_F(HelperTest, AnswersGetForGitHubRepositoriesOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string asked;  // the repository minted for (each case its own); empty: none, and no answer
  };
  const std::string get = "protocol=https\nhost=github.com\npath=acme/widgets.git\n";
  const Case cases[] = {
      {"get", {"get"}, get + "\n", "acme/widgets"},
      {"capitals and CRLF", {"get"}, "protocol=HTTPS\r\nhost=GitHub.COM\r\npath=Acme/Caps\r\n\r\n", "Acme/Caps"},
      {"no final line feed", {"get"}, "protocol=https\nhost=github.com\npath=acme/w", "acme/w"},
      {"later line wins", {"get"}, "host=evil.example\n" + get + "path=acme/second\n", "acme/second"},
      {"empty line ends", {"get"}, "protocol=https\nhost=github.com\npath=acme/ended\n\npath=evil/x\n", "acme/ended"},
      {"bad name, extra words", {"get", "extra"}, "protocol=https\nhost=github.com\npath=acme/a=b\nnoise\n", ""},
      {"store", {"store"}, get + "username=x\npassword=y\n\n", ""},
      {"erase", {"erase"}, get + "\n", ""},
      {"no operation", {}, get + "\n", ""},
      {"port", {"get"}, "protocol=https\nhost=github.com:443\npath=acme/widgets\n\n", ""},
      {"other host", {"get"}, "protocol=https\nhost=gitlab.com\npath=acme/widgets\n\n", ""},
      {"subdomain", {"get"}, "protocol=https\nhost=api.github.com\npath=acme/widgets\n\n", ""},
      {"http", {"get"}, "protocol=http\nhost=github.com\npath=acme/widgets\n\n", ""},
      {"no path", {"get"}, "protocol=https\nhost=github.com\n\n", ""},
      {"dot segment", {"get"}, "protocol=https\nhost=github.com\npath=acme/w/../../evil/x\n\n", ""},
      {"beyond the read limit", {"get"}, std::string(16384, 'x') + "\n" + get + "\n", ""},
      {"refused", {"get"}, "protocol=https\nhost=github.com\npath=acme/refused\n\n", "acme/refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      base::MutexLock l(mu);
      asked.clear();
    }
    std::istringstream in(c.input);
    std::ostringstream out;
    auto r = RunHelper(base::Context::Background(), c.args, server->SocketPath(), in, out);
    EXPECT_TRUE(r);
    std::vector<std::string> want;
    if (!c.asked.empty()) want.push_back(c.asked);
    EXPECT_EQ(Asked(), want);
    bool answered = !c.asked.empty() && c.asked != "acme/refused";
    EXPECT_EQ(out.str(), answered ? kAnswer : "");
  }
}

TEST_F(HelperTest, QuietWithoutABridge) {
  for (std::string sock : {std::string(), dir + "/nothing-here.sock"}) {
    std::istringstream in("protocol=https\nhost=github.com\npath=acme/widgets\n\n");
    std::ostringstream out;
    EXPECT_TRUE(RunHelper(base::Context::Background(), {"get"}, sock, in, out));
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(HelperTest, AFailedWriteIsAnError) {
  struct Refusing : std::streambuf {
    int overflow(int) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } sink;
  std::ostream out(&sink);
  std::istringstream in("protocol=https\nhost=github.com\npath=acme/widgets\n\n");
  auto r = RunHelper(base::Context::Background(), {"get"}, server->SocketPath(), in, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("ghs_secret"), std::string::npos);
}

// A bridge that answers 200 with the given raw body, once.
std::jthread rawBridge(const std::string& path, std::string body, int& listenFd) {
  listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listenFd, 1), 0);
  return std::jthread([fd = listenFd, body] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    std::string res =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(c, res.data(), res.size());
    ::close(c);
  });
}

TEST_F(HelperTest, FetchErrorsNeverHoldTheToken) {
  const std::string bodies[] = {R"({"token":"ghs_secret_cut)", R"({"token":"ghs_secret"} tail)",
                                R"({"token":["ghs_secret"]})", R"({"token":"ghs_secret)" + std::string(20000, 'x')};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    std::string path = dir + "/raw.sock";
    int fd = -1;
    {
      std::jthread bridge = rawBridge(path, body, fd);
      auto r = FetchFromSocket(base::Context::Background(), path, "acme/widgets");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text().find("ghs_secret"), std::string::npos) << r.error().Text();
    }
    ::close(fd);
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace ovrin::githubcred
