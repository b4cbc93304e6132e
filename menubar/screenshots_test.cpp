// Pictures of the panel window in its main states, taken from a real X
// server (Xvfb, started here on a free display) rather than drawn offscreen,
// and written as PNG files into the build folder, to be looked at.

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string_view>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "menubar/desktop.h"
#include "menubar/panel.h"
#include "menubar/ui_testing.h"

namespace ovrin::menubar {
namespace {

using namespace testing;

// Shows the panel window and photographs it: a test changes p and then calls shoot, which lets the
// window settle, grabs it and writes the PNG. The window follows later changes to p, so p is
// declared before desktop and is destroyed after it.
class Screenshots : public ::testing::Test {
 protected:
  panel p;
  Desktop desktop;

  void SetUp() override {
    // main selects xcb only when Xvfb is running; otherwise the tests are skipped and no pictures
    // are written.
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "no X server (Xvfb) to draw on";
    desktop.MakeWindow(p, [] { return true; });
    desktop.ShowWindow(std::nullopt);
    // windowHandle() is null until the native window exists, and a window that is not yet exposed
    // may not be drawn. If this fails, the test body does not run.
    ASSERT_TRUE(
        pump([&] { return desktop.Window()->windowHandle() && desktop.Window()->windowHandle()->isExposed(); }));
  }

  // Settles the window, takes its picture from the screen and writes it.
  void shoot(const std::string& name, bool bottom = false) {
    // The condition never holds, so events are handled for the whole 100 ms. The layout has to be
    // up to date before bar->maximum() is read below.
    pump([] { return false; }, 100ms);
    if (auto* scroll = desktop.Window()->findChild<QScrollArea*>()) {
      auto* bar = scroll->verticalScrollBar();
      bar->setValue(bottom ? bar->maximum() : 0);
    }
    // The scrolled content must be painted before the screen is grabbed.
    pump([] { return false; }, 100ms);
    QWidget* w = desktop.Window();
    QPixmap shot = w->screen()->grabWindow(w->winId());
    // A failed assertion here leaves shoot only; the test goes on to its next picture.
    ASSERT_FALSE(shot.isNull());
    // Holds for each state, so long content has to scroll and may not stretch the window.
    EXPECT_EQ(shot.size(), QSize(400, 560));
    QImage img = shot.toImage();
    // Something was drawn: more than a few distinct colours.
    std::set<QRgb> colours;
    // Every fourth pixel each way gives 100 by 140 samples, 14,000 for a picture of 400 by 560. A
    // blank window has a single colour and fails the check below.
    for (int y = 0; y < img.height(); y += 4) {
      for (int x = 0; x < img.width(); x += 4) colours.insert(img.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 8u) << name;
    // save does not create folders, and mkpath also succeeds when the folder is already there, so
    // each picture can call it.
    QDir().mkpath(OVRIN_SCREENSHOT_DIR);
    ASSERT_TRUE(img.save(QString(OVRIN_SCREENSHOT_DIR) + "/" + QString::fromStdString(name) + ".png"));
  }

  // Leaves all other fields at their defaults, which gives a connected runner without folders,
  // printers or tasks.
  void pair() {
    config::Config c;
    c.Token = "t";
    c.Account = "ann@example.com";
    p.setConfig(c);
    runner::State s;
    s.Online = true;
    p.setState(s);
  }
};

// One window passes through all the states, so a value set for one picture stays until it is
// replaced or cleared, and the order of the steps matters. The numbers in the names are not that
// order: 8 is taken before 7.
TEST_F(Screenshots, MainStates) {
  EXPECT_EQ(desktop.Window()->windowTitle().toStdString(), "Ovrin Runner");
  shoot("1-not-paired");

  p.code.Set("WDJB-MJHT");
  shoot("2-pairing-code");
  // The browser could not be opened: the page to open by hand, with the code.
  p.pairPage.Set("https://ovrin.app/pair?code=WDJB-MJHT");
  shoot("2-pairing-by-hand");
  // Both are emptied so that neither the page nor the code stays on in the connected pictures.
  p.pairPage.Set("");
  p.code.Set("");

  pair();
  shoot("3-connected-idle");

  runner::State s;
  s.Online = true;
  s.Tasks = {{.ID = 1, .Prompt = "Make the landing page load faster and keep the hero image sharp on retina screens"}};
  p.setState(s);
  // TaskID 1 is the ID of the task set above; the approval has a number of its own, 7.
  p.approvals.Set({{.ID = 7,
                    .TaskID = 1,
                    .Prompt = "Make the landing page load faster and keep the hero image sharp on retina screens",
                    .Folder = "site",
                    .Tool = "Bash",
                    .Input = R"({"command":"npm run build && npx lighthouse http://localhost:3000 --quiet"})"}});
  shoot("4-working-approval");
  // Clears the approval, and the fresh State after it drops the task, so the next picture starts
  // from an idle runner.
  p.approvals.Set({});
  p.setState(runner::State{.Online = true});

  // This Config starts empty and does not build on the one from pair(), so the token and account
  // are given again.
  config::Config c;
  c.Token = "t";
  c.Account = "ann@example.com";
  c.Folders = {{"site", "/Users/ann/src/site"}, {"notes", "/Users/ann/Documents/notes"}};
  c.Printers = {{.Name = "Workshop P1S", .Host = "192.168.1.50", .Serial = "01P00A000000001"},
                {.Name = "Garage X1C", .Host = "192.168.1.51", .Serial = "00M00A000000002"}};
  p.setConfig(c);
  p.made.Set(true);
  // Each Identifier repeats a Serial from c.Printers, so both configured printers have a device
  // record: one printing at 42, one offline.
  p.devices.Set(
      {{.Identifier = "01P00A000000001", .CanPrint = true, .Status = "printing", .Job = "Benchy", .Progress = 42},
       {.Identifier = "00M00A000000002", .Status = "offline"}});
  shoot("5-folders-printers");

  // c still holds the folders and printers, so this only adds an entry, whose address is also the
  // one put into p.address.
  c.Away = {{"http://localhost:8377", "x", "mac", "test@example.com"}};
  p.setConfig(c);
  p.picking.Set(true);
  p.address.Set("http://localhost:8377");
  // The one picture taken at the end of the scrolled content; the others show the top.
  shoot("6-picker-open", true);
  p.closePicker();

  // The agents found, and the last tasks with their outcome.
  runner::State found{.Online = true};
  found.Agents =
      std::vector<runner::Agent>{{"Claude Code", "Max subscription", ""},
                                 {"Codex", "", "not logged in"},
                                 {"Pi", "", "needs Node.js 22.19.0 or newer, and /usr/bin/node is v18.19.0"}};
  found.Recent = {{.ID = 3,
                   .Prompt = "Add a dark mode to the settings page",
                   .Status = "failed",
                   .Error = "Codex is not logged in; run codex login"},
                  {.ID = 2, .Prompt = "Fix the flaky upload test", .Status = "cancelled"},
                  {.ID = 1, .Prompt = "Make the landing page load faster", .Status = "succeeded"}};
  p.setState(found);
  shoot("8-agents-and-lately");

  // Sets the runner's problem and then the panel's own, so that one picture has both texts.
  p.setState(runner::State{.Problem = "Post \"https://ovrin.app/api/v1/runner/tasks/claim\": Could not resolve host"});
  p.problem.Set("wait until the tasks here are done and their terminals closed, then switch servers");
  shoot("7-problem");
}

}  // namespace
}  // namespace ovrin::menubar

namespace {

// Starts Xvfb on the first free display from :90; nothing when it cannot run.
std::unique_ptr<ovrin::base::proc::Process> startXvfb(std::string& display) {
  using namespace std::chrono_literals;
  if (!ovrin::base::proc::LookPath("Xvfb")) return nullptr;
  // Tries displays 90 to 139. Either a socket or a lock file is enough to count a number as taken.
  for (int n = 90; n < 140; n++) {
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (ovrin::base::fs::Exists(sock) || ovrin::base::fs::Exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    auto x = ovrin::base::proc::Process::Start(
        {.path = "Xvfb", .args = {":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0", "1280x800x24"}});
    // A program that cannot be started at all would fail for the other numbers too, so the search
    // ends.
    if (!x) return nullptr;
    // Waits up to 250 times 20 ms, about 5 seconds, for the socket that shows the server is ready.
    // A server that exits early ends the wait at once.
    for (int i = 0; i < 250 && !(*x)->Exited().IsClosed(); i++) {
      if (ovrin::base::fs::Exists(sock)) {
        display = ":" + std::to_string(n);
        return std::move(*x);
      }
      std::this_thread::sleep_for(20ms);
    }
    // Taken meanwhile by another server: the next one.
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string display;
  bool listing = false;
  for (int i = 1; i < argc; i++) listing |= std::string_view(argv[i]).starts_with("--gtest_list_tests");
  auto xvfb = listing ? nullptr : startXvfb(display);
  if (xvfb) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  int status;
  {
    // The application lives in a block of its own so that it closes its connection to the display
    // before Xvfb is stopped below. The platform variables are set earlier because Qt reads them
    // when it is constructed.
    QApplication app(argc, argv);
    QApplication::setApplicationName("Ovrin Runner");
    status = RUN_ALL_TESTS();
  }
  if (xvfb) xvfb->Stop(std::chrono::seconds(5));
  return status;
}
