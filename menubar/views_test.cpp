// The panel's views on the model: controls found and pressed as a user would,
// checking the slot called and the model change.

#include "menubar/views.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "menubar/panel.h"
#include "menubar/ui_testing.h"

namespace ovrin::menubar {
namespace {

using namespace testing;

// Puts the real view on a real panel, with slots that only note their call in order. Slots not set
// here stay empty, and a press on their button does nothing.
class ViewTest : public ::testing::Test {
 protected:
  panel p;
  std::unique_ptr<QWidget> win;
  std::vector<std::string> calls;

  void SetUp() override {
    p.onQuit = [this] { calls.push_back("quit"); };
    p.onConnect = [this] { calls.push_back("connect"); };
    p.onFindPrinters = [this] { calls.push_back("find"); };
    // Sets connecting as well, because the guard against a second press reads that value; without
    // it the view would call the slot twice.
    p.onAddPrinter = [this] {
      calls.push_back("add");
      p.connecting.Set(true);  // as the application does
    };
    p.onSwitchServer = [this](const std::string& s) { calls.push_back("switch " + s); };
    p.onRemoveFolder = [this](const std::string& n) { calls.push_back("remove folder " + n); };
    p.onAnswer = [this](int64_t id, bool allow) {
      calls.push_back("answer " + std::to_string(id) + (allow ? " yes" : " no"));
    };
    win = std::make_unique<QWidget>();
    auto* l = new QVBoxLayout(win.get());
    l->addWidget(buildView(p));
    // The size matters to the tests: the paired content has to be higher than the window for the
    // scrolling to show, and 400 is the width that long texts must not exceed.
    win->resize(400, 560);
    win->show();
  }
  // The widgets go before the panel whose values they follow.
  void TearDown() override { win.reset(); }

  QWidget* root() { return win.get(); }
  bool has(const std::string& text) { return find<QLabel>(root(), text) != nullptr; }
  // A non-empty account is what turns the view into the paired one, so this swaps the whole
  // content.
  void pair() {
    config::Config c;
    c.Token = "t";
    c.Account = "ann@example.com";
    p.setConfig(c);
  }
};

TEST_F(ViewTest, BeforePairingOnlyQuitAndTheConnectText) {
  EXPECT_TRUE(has(p.connectText()));
  // The button exists from the start and is merely hidden, so find has to pass over hidden widgets
  // for this to hold.
  EXPECT_FALSE(find(root(), "Pause"));
  EXPECT_FALSE(find(root(), "Open tasks"));
  EXPECT_FALSE(has("Connecting"));  // no status line
  EXPECT_TRUE(find(root(), "Connect"));
  EXPECT_TRUE(has("Connects to " + host(config::DefaultServer())));
  ASSERT_TRUE(press(root(), "Quit"));
  ASSERT_TRUE(press(root(), "Connect"));
  // Compares the whole list, so a slot called twice or out of order fails as well.
  EXPECT_EQ(calls, (std::vector<std::string>{"quit", "connect"}));

  pair();
  EXPECT_TRUE(find(root(), "Pause"));
  EXPECT_TRUE(find(root(), "Open tasks"));
  // The machine is paired but not yet online, and the status line, hidden until now, says so.
  EXPECT_TRUE(has("Connecting"));
  EXPECT_TRUE(has("Connected to ann@example.com"));
}

TEST_F(ViewTest, PairingCodeHidesThePicker) {
  // Any text that is not empty counts as a code and swaps the picker for the code group.
  p.code.Set("...");
  EXPECT_TRUE(has("..."));
  EXPECT_TRUE(has("Enter this code in Ovrin, which just opened. It is already copied."));
  EXPECT_FALSE(find(root(), "Connect"));
  EXPECT_FALSE(find(root(), "Change server"));
  // A page that was not opened is shown to be opened by hand, and goes with the code.
  EXPECT_FALSE(has("https://ovrin.example/pair?code=BCDF-1234"));
  p.code.Set("BCDF-1234");
  p.pairPage.Set("https://ovrin.example/pair?code=BCDF-1234");
  EXPECT_TRUE(has(p.pairingNote()));
  EXPECT_TRUE(has("https://ovrin.example/pair?code=BCDF-1234"));
  // Emptying the code would hide the page by itself, as its label sits in the code group; both are
  // cleared here as at the end of a pairing.
  p.code.Set("");
  p.pairPage.Set("");
  EXPECT_TRUE(find(root(), "Connect"));
  EXPECT_FALSE(has("https://ovrin.example/pair?code=BCDF-1234"));
}

TEST_F(ViewTest, ChangeServerCopiesOnlyAnotherServer) {
  // A text put in beforehand shows whether opening the picker overwrites the field.
  p.address.Set("typed.example");
  ASSERT_TRUE(press(root(), "Change server"));
  EXPECT_TRUE(p.picking.Peek());
  EXPECT_EQ(p.address.Peek(), "typed.example");  // the default server is not copied
  // This is the Cancel button under its accessible name; press takes that name as well as the
  // label.
  ASSERT_TRUE(press(root(), "Keep the server"));
  EXPECT_FALSE(p.picking.Peek());
  EXPECT_EQ(p.address.Peek(), "");

  // Now the server is not the default, so opening the picker copies it into the field, where it is
  // looked up by its text.
  p.server.Set("https://mine.example");
  ASSERT_TRUE(press(root(), "Change server"));
  auto* field = find<QLineEdit>(root(), "https://mine.example");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->placeholderText().toStdString(), config::DefaultServer());
  // Typing goes to the model.
  field->setText("");
  // Inserted as if typed, to check the way from the field to the model; the test before it went
  // from the model to the field.
  field->insert("localhost:9000");
  EXPECT_EQ(p.address.Peek(), "localhost:9000");
  EXPECT_EQ(p.chosenServer(), "https://localhost:9000");
}

TEST_F(ViewTest, SwitchModeShowsSwitchAndCancelEmptiesTheAddress) {
  pair();
  config::Config c;
  c.Token = "t";
  c.Account = "ann@example.com";
  // One kept pairing gives one row in the form, with a Switch button of its own.
  c.Away = {{"http://127.0.0.1:9", "old", "mac", "bob@example.com"}};
  p.setConfig(c);
  auto* bar = root()->findChild<QScrollArea*>()->verticalScrollBar();
  // The bar starts at the top, so a value above 0 later on can only come from the form being
  // scrolled to.
  EXPECT_EQ(bar->value(), 0);
  ASSERT_TRUE(press(root(), "Change server"));
  EXPECT_TRUE(find(root(), "Switch server"));
  EXPECT_FALSE(find(root(), "Connect"));
  // The form opens below the fold, and is scrolled into view.
  EXPECT_TRUE(pump([&] { return bar->value() > 0; }, 2s));
  EXPECT_TRUE(has("Connected as bob@example.com"));
  ASSERT_TRUE(press(root(), "Switch to 127.0.0.1:9"));
  p.address.Set("ovrin.example");
  ASSERT_TRUE(press(root(), "Switch server"));
  EXPECT_EQ(calls, (std::vector<std::string>{"switch http://127.0.0.1:9", "switch https://ovrin.example"}));
  // The slot here only notes the call, so the form is still open after both switches and can be
  // cancelled.
  ASSERT_TRUE(press(root(), "Cancel"));
  EXPECT_FALSE(p.picking.Peek());
  EXPECT_EQ(p.address.Peek(), "");
  EXPECT_FALSE(find(root(), "Switch server"));
}

TEST_F(ViewTest, AddPrinterOpensTheFormAndAddsOnce) {
  pair();
  const std::string hint =
      "Add a Bambu Lab printer on this network to see how it is doing in Ovrin, and to print what your tasks make.";
  EXPECT_TRUE(has(hint));
  ASSERT_TRUE(press(root(), "Add printer"));
  EXPECT_FALSE(has(hint));
  EXPECT_TRUE(p.adding.Peek());
  // The slot here sets no finding and nothing was found, which leaves the third of the note's
  // texts.
  EXPECT_TRUE(has("No printer answered. Type its address from its network settings."));
  EXPECT_FALSE(find(root(), "Add printer"));
  // Filling the list changes the note and adds the row without the form being opened again.
  p.found.Set({Found{.Host = "10.0.0.7", .Serial = "01S", .ModelName = "P1S", .Name = "Shelf"}});
  EXPECT_TRUE(has("Found on this network:"));
  EXPECT_TRUE(has("P1S at 10.0.0.7"));
  ASSERT_TRUE(press(root(), "Choose Shelf"));
  EXPECT_EQ(p.addHost.Peek(), "10.0.0.7");
  // The choice is kept whole: the serial is there as well as the address shown in the field.
  EXPECT_EQ(p.addAs.Serial, "01S");
  ASSERT_TRUE(press(root(), "Add"));
  EXPECT_TRUE(find(root(), "Connecting…"));
  // The press itself succeeds, as the button is not disabled, yet the calls below hold a single
  // "add".
  ASSERT_TRUE(press(root(), "Connecting…"));
  EXPECT_EQ(calls, (std::vector<std::string>{"find", "add"}));
  p.connecting.Set(false);
  ASSERT_TRUE(press(root(), "Cancel"));
  EXPECT_FALSE(p.adding.Peek());
  // Cancel goes through closePrinterForm, which empties the address as well as closing the form;
  // the hint returns because there is still no printer.
  EXPECT_TRUE(p.addHost.Peek().empty());
  EXPECT_TRUE(has(hint));
}

TEST_F(ViewTest, ApprovalCards) {
  pair();
  struct Case {
    std::string tool, folder, want;
  };
  // Each row gives a tool, a folder and the first line its card must show. A folder adds " in "
  // and its name, and a tool without a phrase of its own falls back to "Use" and its name.
  const Case cases[] = {
      {"Bash", "", "Run a command"},
      {"Edit", "site", "Change a file in site"},
      {"Read", "", "Read a file outside its folder"},
      {"Write", "", "Write a file"},
      {"WebFetch", "", "Open a web page"},
      {"WebSearch", "", "Search the web"},
      {"Task", "", "Use Task"},
      {"Task", "site", "Use Task in site"},
  };
  std::vector<api::Approval> list;
  int64_t id = 1;
  for (auto& c : cases) {
    // IDs run from 1 in the order of the table, so list[0] is question 1 and list[2] is question
    // 3.
    list.push_back(
        {.ID = id++, .Prompt = "fix it", .Folder = c.folder, .Tool = c.tool, .Input = R"({"command":"ls"})"});
  }
  // pair() alone leaves the status at "Connecting"; being online is needed for the line about
  // waiting.
  p.online.Set(true);
  p.approvals.Set(list);
  EXPECT_TRUE(has("Needs you"));
  for (auto& c : cases) EXPECT_TRUE(has(c.want)) << c.want;
  EXPECT_TRUE(has("ls"));
  EXPECT_TRUE(has("command: ls"));
  EXPECT_TRUE(has("For: fix it"));
  EXPECT_TRUE(has("Waiting for you"));

  // A card that stays keeps its widgets when others come and go.
  auto* first = find<QLabel>(root(), "Run a command");
  p.approvals.Set({list[0], list[2]});
  // Compares pointers, not texts: the very same label must still be there, which shows that the
  // card was kept and not built again.
  EXPECT_EQ(find<QLabel>(root(), "Run a command"), first);
  EXPECT_FALSE(has("Change a file in site"));

  auto buttons = root()->findChildren<QAbstractButton*>();
  std::vector<QAbstractButton*> allow;
  for (auto* b : buttons) {
    // Cards just dropped may still be children of the window until their events are done, so only
    // shown buttons count.
    if (shown(b, root()) && b->text() == "Allow once") allow.push_back(b);
  }
  ASSERT_EQ(allow.size(), 2u);
  // The second button belongs to question 3. "Allow once" has no longer name to tell the cards
  // apart, so it is picked by position; "Don't allow" below then hits the first card, question 1.
  allow[1]->click();
  ASSERT_TRUE(press(root(), "Don't allow"));
  EXPECT_EQ(calls, (std::vector<std::string>{"answer 3 yes", "answer 1 no"}));
}

TEST_F(ViewTest, HugeOrBrokenInputIsShownShortAndReadable) {
  pair();
  // A single run of 100000 letters, to test both the cut and the breaks.
  std::string huge = R"({"command":")" + std::string(100000, 'x') + R"(","timeout":1})";
  std::string lines;
  for (int i = 0; i < 40; i++) lines += "line " + std::to_string(i) + "\n";
  // The second question's input is no valid JSON and ends in bytes that are not UTF-8; its card
  // must still come out short and readable.
  p.approvals.Set({{.ID = 1, .Prompt = std::string(500, 'p'), .Tool = "Bash", .Input = huge},
                   {.ID = 2, .Prompt = "x", .Tool = "Bash", .Input = lines + "\xff\xfe"}});
  for (auto* l : root()->findChildren<QLabel*>()) {
    if (!shown(l, root())) continue;
    // Leaves room for the marks added: 800 characters, the "…" and a break after every 30 in an
    // unbroken run come to 827.
    EXPECT_LE(l->text().size(), 900) << l->text().left(40).toStdString();
    EXPECT_LE(l->text().count('\n'), 12);
  }
  // Without the breaks, a long word would force the window wider than it was made.
  EXPECT_LE(root()->sizeHint().width(), 400);
  EXPECT_TRUE(base::EndsWith(shownDetail(lines), "line 11…"));
}

TEST_F(ViewTest, SectionsFollowTheModel) {
  pair();
  EXPECT_TRUE(has("None yet. Tasks can still use your notes and files in Ovrin."));
  config::Config c;
  c.Token = "t";
  c.Account = "ann@example.com";
  // The note names the server by host and port, without the scheme.
  c.Server = "https://mine.example:8443";
  c.Folders = {{"site", "/src/site"}};
  c.Terminals = true;
  p.setConfig(c);
  EXPECT_TRUE(has("Connected to ann@example.com on mine.example:8443"));
  EXPECT_FALSE(has("None yet. Tasks can still use your notes and files in Ovrin."));
  EXPECT_TRUE(has("/src/site"));
  // Only notes the call: the folder stays in the model, since removing it is up to the
  // application.
  ASSERT_TRUE(press(root(), "Remove site"));
  EXPECT_TRUE(has(p.terminalsNote()));
  EXPECT_TRUE(find(root(), "Turn off terminals"));
  runner::State s;
  s.Online = true;
  s.Terminals = {"thread-1", "thread-2"};
  // White space at the ends, a line break and repeated spaces, all of which brief turns into "make
  // it faster".
  s.Tasks = {{.ID = 9, .Prompt = "  make\nit   faster  "}};
  p.setState(s);
  EXPECT_TRUE(has("Open right now: thread-1, thread-2"));
  EXPECT_TRUE(has("Working on"));
  EXPECT_TRUE(has("make it faster"));
  EXPECT_TRUE(has("Working"));
  p.paused.Set(true);
  EXPECT_TRUE(find(root(), "Resume"));
  p.problem.Set("something broke");
  EXPECT_TRUE(has("something broke"));
  ASSERT_TRUE(press(root(), "Dismiss the problem"));
  EXPECT_EQ(p.problem.Peek(), "");
  EXPECT_FALSE(has("something broke"));
  // Dismissing the problem wrote the model directly, so the folder is the only call noted.
  EXPECT_EQ(calls, (std::vector<std::string>{"remove folder site"}));
}

TEST_F(ViewTest, AgentsEndedTasksAndTheLog) {
  // Set after the view was built, which works because the button looks up the slot at the press.
  p.onShowLog = [this] { calls.push_back("log"); };
  pair();
  // Before the runner has looked, nothing is said of the agents.
  EXPECT_FALSE(has("Agents here"));
  runner::State s;
  // An empty list, not a missing one: the runner has looked and found nothing, so the heading
  // appears with the note.
  s.Agents = std::vector<runner::Agent>{};
  p.setState(s);
  EXPECT_TRUE(has("Agents here"));
  EXPECT_TRUE(
      has("None is installed. Install Claude Code, Codex, OpenCode or Pi and log in to it; the runner looks "
          "again within five minutes."));
  // The text after the name is the second field for the first agent and the third for the other,
  // as the line expected below shows.
  s.Agents = {{"Claude Code", "API key", ""}, {"Codex", "", "not logged in"}};
  s.Recent = {{.ID = 2, .Prompt = "fix it", .Status = "failed", .Error = "Codex is not logged in"},
              {.ID = 1, .Prompt = "look", .Status = "succeeded"}};
  // The filled list replaces the note on installing an agent, and the two ended tasks bring up
  // their section.
  p.setState(s);
  EXPECT_FALSE(
      has("None is installed. Install Claude Code, Codex, OpenCode or Pi and log in to it; the runner "
          "looks again within five minutes."));
  EXPECT_TRUE(has("Claude Code: API key\nCodex: not logged in"));
  EXPECT_TRUE(has("Lately"));
  EXPECT_TRUE(has("Failed: fix it"));
  EXPECT_TRUE(has("Codex is not logged in"));
  EXPECT_TRUE(has("Done: look"));
  // A build without an update feed offers no check.
  EXPECT_FALSE(find(root(), "Check for updates"));
  ASSERT_TRUE(press(root(), "Show log"));
  EXPECT_EQ(calls, (std::vector<std::string>{"log"}));

  // A second panel is needed, as the flag is read while the view is built and the first one was
  // built without it. The view is declared after the panel and so is destroyed before it.
  panel withFeed;
  withFeed.updates = true;
  withFeed.setConfig(config::Config{.Token = "t", .Account = "ann@example.com"});
  std::unique_ptr<QWidget> view(buildView(withFeed));
  view->show();
  EXPECT_TRUE(find(view.get(), "Check for updates"));
}

}  // namespace
}  // namespace ovrin::menubar
