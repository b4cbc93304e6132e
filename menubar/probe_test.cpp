// The probe: what it writes follows the panel, its commands press the
// panel's buttons, and what it cannot do it says, without touching anything.

#include "menubar/probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "menubar/panel.h"
#include "menubar/ui_testing.h"
#include "menubar/views.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::menubar {
namespace {

using namespace testing;
using json = nlohmann::json;

class ProbeTest : public ::testing::Test {
 protected:
  test::TempDir tmp{"ovrin-probe-"};
  const std::string dir = tmp.path;
  panel p;
  std::unique_ptr<QWidget> win;
  std::unique_ptr<Probe> probe;
  int connects = 0;

  void SetUp() override {
    p.onConnect = [this] { connects++; };
    win = std::make_unique<QWidget>();
    (new QVBoxLayout(win.get()))->addWidget(buildView(p));
    win->resize(400, 560);
    win->show();
    ::setenv("OVRIN_UI_PROBE", dir.c_str(), 1);
    probe = Probe::FromEnvironment(p, win.get());
    ::unsetenv("OVRIN_UI_PROBE");
    ASSERT_TRUE(probe);
  }
  void TearDown() override {
    probe.reset();
    win.reset();
  }
  json state() {
    auto text = base::fs::ReadFile(dir + "/panel.json");
    return text ? json::parse(*text, nullptr, false) : json();
  }
  // Sends a command and waits until the probe has handled it; its report.
  json send(const std::string& line) {
    EXPECT_TRUE(pump([&] { return state().is_object(); }));
    int before = state().value("handled", 0);
    int fd = ::open((dir + "/input").c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    std::string text = line + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    EXPECT_TRUE(pump([&] { return state().value("handled", 0) > before; })) << line;
    return state()["last"];
  }
};

TEST_F(ProbeTest, FollowsThePanelAndPressesItsButtons) {
  ASSERT_TRUE(pump([&] { return state().is_object(); }));
  EXPECT_EQ(state()["window"]["visible"], true);
  EXPECT_EQ(state()["window"]["buttons"], json({"Change server", "Connect", "Quit"}));

  EXPECT_TRUE(send("press Connect")["ok"]);
  EXPECT_EQ(connects, 1);

  // A change of the model reaches the file with the view's new texts.
  p.code.Set("BCDF-2345");
  ASSERT_TRUE(pump([&] { return state()["panel"]["code"] == "BCDF-2345"; }));
  auto texts = state()["window"]["texts"];
  EXPECT_NE(std::find(texts.begin(), texts.end(), "BCDF-2345"), texts.end()) << texts.dump();
  EXPECT_EQ(state()["window"]["buttons"], json({"Quit"}));

  EXPECT_TRUE(send("shoot code")["ok"]);
  EXPECT_TRUE(base::fs::Exists(dir + "/code.png"));
}

TEST_F(ProbeTest, RefusesWhatItCannotDo) {
  struct {
    std::string command, error;
  } cases[] = {
      {"press Connect", "no visible button is labelled Connect"},  // hidden while a code is shown
      {"press", "press needs the label of a button"},              // never the first button without a text
      {"shoot ../outside", "a picture's name has letters, digits, - and _ only"},
      {"shoot a/b", "a picture's name has letters, digits, - and _ only"},
      {"shoot", "a picture's name has letters, digits, - and _ only"},
      {"type hello", "unknown command type"},
  };
  p.code.Set("BCDF-2345");
  for (auto& c : cases) {
    auto last = send(c.command);
    EXPECT_FALSE(last["ok"]) << c.command;
    EXPECT_EQ(last["error"], c.error) << c.command;
  }
  EXPECT_EQ(connects, 0);
  EXPECT_FALSE(base::fs::Exists(base::fs::DirName(dir) + "/outside.png"));
}

}  // namespace
}  // namespace ovrin::menubar
