// One application per configuration home: the claim and its answers in
// process, and the real program started twice on one home, windowed and
// headless, against the development service (which sees no pairing).
#include "menubar/instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "testing/env_testing.h"
#include "testing/temp_dir_testing.h"
#include "testing/wait_testing.h"
#include "tools/devservice/devservice.h"

namespace ovrin::menubar {
namespace {

namespace proc = base::proc;
using namespace std::chrono_literals;

// How long the program has to show or change its panel.
constexpr base::Duration kPanelWait = 20s;

class InstanceTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"instance-test-"};
  const std::string root = dir_.path, home = root + "/home";
  void SetUp() override { ASSERT_TRUE(base::fs::MakeDirs(home, 0700)); }
};

TEST_F(InstanceTest, TheFirstHoldsTheHomeAndAnswersLaterStarts) {
  EXPECT_EQ(AskToShow(home, 100ms), Other::Silent);  // nobody there
  auto first = Instance::Claim(home);
  ASSERT_TRUE(first && *first) << (first ? "held" : first.error().Text());
  auto second = Instance::Claim(home);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(AskToShow(home, 2s), Other::Starting);
  int shown = 0;
  (*first)->OnShow([&] { return ++shown > 0; });
  EXPECT_EQ(AskToShow(home, 2s), Other::Shown);
  EXPECT_EQ(shown, 1);
  (*first)->OnShow([] { return false; });
  EXPECT_EQ(AskToShow(home, 2s), Other::Headless);
  (*first)->Quitting();
  EXPECT_EQ(AskToShow(home, 2s), Other::Quitting);
  EXPECT_EQ(ClaimHome(home, Start::Headless).exit, 1);
  // Once it has ended, the home is free, and its socket gone.
  first->reset();
  EXPECT_FALSE(base::fs::Exists(home + "/instance.sock"));
  auto again = ClaimHome(home, Start::Headless);
  EXPECT_TRUE(again.instance);
  EXPECT_FALSE(again.exit);

  // A peer that connects and says nothing, or floods, ends its own request only.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = home + "/instance.sock";
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string flood(1 << 16, 'x');
  (void)::send(fd, flood.data(), flood.size(), MSG_DONTWAIT);
  again.instance->OnShow([] { return true; });
  EXPECT_EQ(AskToShow(home, 5s), Other::Shown);
  ::close(fd);
}

// The program, its standard error into a file of the test's.
struct Started {
  std::unique_ptr<proc::Process> p;
  std::string log;
  std::string text() const { return base::fs::ReadFile(log).value_or(""); }
};

Started start(const std::string& log, std::vector<std::string> args, std::vector<std::string> vars) {
  proc::Spec sh{.path = "/bin/sh"};
  sh.args = {"-c", "exec \"$@\" 2>>\"$LOG\"", "sh", OVRIN_RUNNER_BIN};
  sh.args.insert(sh.args.end(), args.begin(), args.end());
  vars.push_back("LOG=" + log);
  // No display but the one vars name.
  vars.insert(vars.begin(), {"DISPLAY", "WAYLAND_DISPLAY"});
  sh.env = test::EnvironWith(vars);
  auto p = proc::Process::Start(std::move(sh));
  EXPECT_TRUE(p);
  return Started{p ? std::move(*p) : nullptr, log};
}

TEST_F(InstanceTest, ASecondStartShowsTheFirstsPanelOrRefusesAndNeverPairs) {
  devservice::Service svc;
  ASSERT_TRUE(svc.Start());
  std::string probe = root + "/probe", runtime = root + "/runtime";
  ASSERT_TRUE(base::fs::MakeDirs(probe, 0700));
  ASSERT_TRUE(base::fs::MakeDirs(runtime, 0700));
  // What would make a start pair at once: the service named, no pairing yet.
  std::vector<std::string> common = {"OVRIN_RUNNER_HOME=" + home, "OVRIN_SERVER=" + svc.URL(), "SHELL=", "HOME=" + root,
                                     "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime};
  auto windowed = common;
  windowed.push_back("DISPLAY=:0");
  auto first = windowed;
  first.push_back("OVRIN_UI_PROBE=" + probe);
  auto one = start(root + "/first.log", {}, first);
  ASSERT_TRUE(one.p);
  auto panel = [&] { return base::fs::ReadFile(probe + "/panel.json").value_or(""); };
  ASSERT_TRUE(test::Eventually([&] { return panel().find("\"visible\": true") != std::string::npos; }, kPanelWait))
      << one.text();
  // Out of sight (minimised: there is no tray here).
  ASSERT_TRUE(base::fs::WriteFile(probe + "/cmd", "escape\n"));
  ASSERT_EQ(std::system(("cat '" + probe + "/cmd' > '" + probe + "/input'").c_str()), 0);
  ASSERT_TRUE(test::Eventually([&] { return panel().find("\"minimized\": true") != std::string::npos; }, kPanelWait))
      << panel();

  struct Case {
    std::vector<std::string> args;
    bool windowed;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {{}, true, 0, "Ovrin Runner already runs here; its panel is shown"},
      {{"--headless"},
       false,
       1,
       "Ovrin Runner already runs with the configuration in " + home + "; this one does not start"},
  };
  for (auto& c : cases) {
    std::string log = root + "/second.log";
    (void)::unlink(log.c_str());
    auto two = start(log, c.args, c.windowed ? windowed : common);
    ASSERT_TRUE(two.p);
    auto exit = two.p->Wait(20s);
    ASSERT_TRUE(exit) << two.text();
    EXPECT_EQ(exit->code, c.status) << two.text();
    // Its last line says why it ended.
    auto lines = base::Split(std::string(base::TrimSpace(two.text())), '\n');
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(base::EndsWith(lines.back(), c.line)) << two.text();
  }
  // The windowed one brought the first's panel back.
  EXPECT_TRUE(test::Eventually([&] { return panel().find("\"minimized\": false") != std::string::npos; }, kPanelWait))
      << panel();
  EXPECT_NE(one.text().find("started again for the same configuration: showing the panel"), std::string::npos)
      << one.text();
  // Nobody paired: neither the first (it waits for Connect) nor a later start.
  for (auto& r : svc.Requests()) EXPECT_EQ(r.path.find("/pairings"), std::string::npos) << r.method << " " << r.path;

  ASSERT_EQ(::kill(one.p->Pid(), SIGTERM), 0);
  auto end = one.p->Wait(20s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->Ok()) << end->Text() << "\n" << one.text();
  // Its log went to the home's log file too, which only its owner reads.
  auto file = base::fs::ReadFile(LogPath(home));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("started again for the same configuration"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(LogPath(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace ovrin::menubar
