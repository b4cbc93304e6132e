// The panel model: its texts and the equality that decides who hears of a change.

#include "menubar/panel.h"

#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "menubar/updater.h"
#include "testing/http_server_testing.h"

namespace ovrin::menubar {
namespace {

// Each row leaves the conditions of lower priority true, so only the order of the checks in
// status() gives the wanted text. Swapping two of them makes a row fail.
TEST(PanelStatus, FirstMatchWins) {
  struct Case {
    std::string offline;
    bool online, approvals, tasks, paused;
    std::string want;
  };
  const Case cases[] = {
      {"timeout", true, true, true, true, "Cannot reach Ovrin: timeout"},
      {"", false, true, true, true, "Connecting"},
      {"", true, true, true, true, "Waiting for you"},
      {"", true, false, true, true, "Working"},
      {"", true, false, false, true, "Paused"},
      {"", true, false, false, false, "Ready for tasks"},
  };
  for (auto& c : cases) {
    panel p;
    p.offline.Set(c.offline);
    p.online.Set(c.online);
    // One element is enough, as status() asks only whether the list is empty.
    if (c.approvals) p.approvals.Set({api::Approval{.ID = 1}});
    if (c.tasks) p.tasks.Set({api::Task{.ID = 1}});
    p.paused.Set(c.paused);
    // Checked before unsaved is filled, because from then on the disk message hides what the row
    // is about.
    EXPECT_EQ(p.status(), c.want);
    // A full disk comes before everything: only the user can make room.
    p.unsaved.Set({"the pairing"});
    EXPECT_EQ(p.status(), "The disk is full: the pairing waits to be saved");
    // Two entries, to check both the joining comma and the plural "wait".
    p.unsaved.Set({"the allowed folders", "the result of task 4"});
    EXPECT_EQ(p.status(), "The disk is full: the allowed folders, the result of task 4 wait to be saved");
  }
}

TEST(PanelTexts, PrinterLine) {
  // Builds a device with the serial that the test looks up, so a row states only what affects the
  // line.
  auto dev = [](std::string status, std::string job, std::optional<int> progress, bool canPrint,
                std::string error = "") {
    return api::Device{.Identifier = "S1",
                       .CanPrint = canPrint,
                       .Status = std::move(status),
                       .Job = std::move(job),
                       .Progress = progress,
                       .Error = std::move(error)};
  };
  struct Case {
    api::Device d;
    std::string want;
  };
  // The rows hold the pairs that are easy to mix up: progress 0 is printed but unset progress is
  // not, and a printer that cannot print gets the "only watch" ending except when it is offline.
  // "idle" stands for a status without a branch of its own: its job and progress are ignored.
  const Case cases[] = {
      {dev("offline", "", {}, false), "Not reachable"},
      {dev("offline", "", {}, true, "no route"), "Not reachable: no route"},
      {dev("failed", "", {}, true), "Stopped"},
      {dev("finished", "Benchy", {}, true), "Finished Benchy"},
      {dev("printing", "Benchy", 42, true), "Printing Benchy, 42%"},
      {dev("printing", "", 0, true), "Printing, 0%"},
      {dev("printing", "", {}, true), "Printing"},
      {dev("paused", "Cube", {}, false), "Paused Cube. Ovrin can only watch it"},
      {dev("preparing", "", 3, true), "Getting ready, 3%"},
      {dev("idle", "x", 5, false), "Ready. Ovrin can only watch it"},
  };
  // Another device comes first in the list, so a lookup that took the first entry instead of
  // matching the serial would fail.
  for (auto& c : cases) EXPECT_EQ(printerLine({api::Device{.Identifier = "S0"}, c.d}, "S1"), c.want);
  // A printer whose serial is not in the list is still connecting, which is not the same as
  // offline.
  EXPECT_EQ(printerLine({}, "S1"), "Connecting");
}

TEST(PanelTexts, Detail) {
  struct Case {
    std::string tool, input, want;
  };
  // The first rows mark the border of the Bash short form: a description may be dropped, a timeout
  // may not, and another tool with a command gets the "command: " prefix. The Write row gives its
  // keys as path, b, a and expects a, b, path. An array is valid JSON but no object, so it is
  // shown as written, like text that is not JSON. The last row pins the cut at 1000 characters
  // plus "...".
  const Case cases[] = {
      {"Bash", R"({"command":"ls -la"})", "ls -la"},
      {"Bash", R"({"description":"list","command":"ls"})", "ls"},
      {"Bash", R"({"command":"ls","timeout":5})", "command: ls\ntimeout: 5"},
      {"Edit", R"({"command":"ls"})", "command: ls"},
      {"Write", R"({"path":"a.txt","b":[1,"x"],"a":{"k":null}})", "a: {\"k\":null}\nb: [1,\"x\"]\npath: a.txt"},
      {"Bash", "not json", "not json"},
      {"Bash", R"(["ls"])", R"(["ls"])"},
      {"Bash", "", ""},
      // What an agent wrote shows on the lines the panel gives it, nothing
      // on a line of its own and nothing a terminal would act on.
      {"Bash", R"({"command":"ls\n\n\n\n\n\n\n\n\n\n\n\n\nrm -rf ~"})",
       "ls\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\nrm -rf ~"},
      {"Write", R"({"path":"a\u001b[8m.txt"})", "path: a\\x1b[8m.txt"},
      {"Bash", R"({"command":")" + std::string(5000, 'x') + R"("})", std::string(1000, 'x') + "..."},
  };
  for (auto& c : cases) EXPECT_EQ(detail(c.tool, c.input), c.want) << c.input;
}

TEST(PanelTexts, BriefHostAndPhrase) {
  std::string ninety(90, 'a');
  // Exactly 90 code points stay whole; the next line adds one more, and only then does the
  // ellipsis appear.
  EXPECT_EQ(brief(ninety), ninety);
  EXPECT_EQ(brief(ninety + "b"), ninety + "…");
  EXPECT_EQ(brief("  fix\n\tthe   bug "), "fix the bug");
  // Code points, not bytes.
  std::string wide;
  // Each letter takes two bytes in UTF-8, so the text has 182 bytes. Cut by code points, the
  // result is 90 letters and the ellipsis, 91 in all; a cut at 90 bytes would leave 45 letters.
  for (int i = 0; i < 91; i++) wide += "é";
  EXPECT_EQ(base::RuneCount(brief(wide)), 91u);

  EXPECT_EQ(host("https://ovrin.example:8443/x"), "ovrin.example:8443");
  // The brackets of an IPv6 address have to stay, or the port could not be told from the address.
  EXPECT_EQ(host("http://[::1]:8377"), "[::1]:8377");
  // The spaces keep this from parsing, and the text is returned unchanged.
  EXPECT_EQ(host("not an address"), "not an address");

  EXPECT_EQ(toolPhrase("Bash"), "Run a command");
  EXPECT_EQ(toolPhrase("WebSearch"), "Search the web");
  // A tool without a phrase of its own falls back to its name.
  EXPECT_EQ(toolPhrase("Task"), "Use Task");
}

TEST(PanelModel, ChosenServer) {
  panel p;
  p.server.Set("https://mine.example");
  // Filled while the picker is closed, to show that chosenServer ignores it in that state.
  p.address.Set("ignored.example");
  EXPECT_EQ(p.chosenServer(), "https://mine.example");  // picker closed
  p.picking.Set(true);
  struct Case {
    std::string typed, want;
  };
  // Blank input must give the default server although another one is saved above. A port alone
  // does not count as a scheme, surrounding spaces are trimmed, and an address with a scheme is
  // kept even if it is not a web one.
  const Case cases[] = {
      {"  ", config::DefaultServer()},
      {"localhost:8377", "https://localhost:8377"},
      {" http://127.0.0.1:8377 ", "http://127.0.0.1:8377"},
      {"ftp://x", "ftp://x"},
  };
  for (auto& c : cases) {
    p.address.Set(c.typed);
    EXPECT_EQ(p.chosenServer(), c.want) << c.typed;
  }
  p.closePicker();
  EXPECT_FALSE(p.picking.Peek());
  EXPECT_EQ(p.address.Peek(), "");
}

// The texts that name the machine, the server or what became of the pairing
// page, for each platform's noun.
TEST(PanelTexts, NamesTheMachineAndTheServerUsed) {
  struct Case {
    std::string machine, connect, heading, allowed;
  };
  const Case cases[] = {
      {"this Mac",
       "Connect this Mac to your Ovrin account, and the tasks you send are worked on here by Claude Code, Codex, "
       "OpenCode or Pi.",
       "This Mac", "Allowed. Whoever can sign in to your Ovrin account has full access to this Mac."},
      {"this computer",
       "Connect this computer to your Ovrin account, and the tasks you send are worked on here by Claude Code, "
       "Codex, OpenCode or Pi.",
       "This computer", "Allowed. Whoever can sign in to your Ovrin account has full access to this computer."},
  };
  for (auto& c : cases) {
    panel p;
    p.machine = c.machine;
    EXPECT_EQ(p.connectText(), c.connect);
    EXPECT_EQ(p.machineHeading(), c.heading);
    // The "Allowed" text needs terminals on and no terminal open; open is still empty in this new
    // panel.
    p.terminals.Set(true);
    EXPECT_EQ(p.terminalsNote(), c.allowed);
    EXPECT_EQ(terminalsAsking(p).message, "Allow terminals on " + c.machine + "?");
  }

  // Connect pairs with OVRIN_SERVER while the picker is closed, and says so.
  panel p;
  // A new panel has the default server, an empty pairWith and a closed picker, so this is the
  // plain case.
  EXPECT_EQ(p.connectsTo(), "Connects to " + host(config::DefaultServer()));
  p.pairWith.Set("http://127.0.0.1:8377");
  EXPECT_EQ(p.chosenServer(), "http://127.0.0.1:8377");
  EXPECT_EQ(p.connectsTo(), "Connects to 127.0.0.1:8377");
  p.picking.Set(true);
  p.address.Set("ovrin.example");
  EXPECT_EQ(p.connectsTo(), "Connects to ovrin.example");

  struct Note {
    std::string page;
    bool refused;
    std::string want;
  };
  // One row for each outcome: the page opened by itself, the browser failed, and the address was
  // refused. The panel is reused, so each row sets both fields.
  const Note notes[] = {
      {"", false, "Enter this code in Ovrin, which just opened. It is already copied."},
      {"https://ovrin.example/pair", false,
       "The browser could not be opened. Open this address in your browser and enter the code there; it is already "
       "copied:"},
      {"file:///etc/passwd", true,
       "Ovrin gave a pairing page that is not a web address, so it was not opened. Open it yourself only if you "
       "trust this server, and enter the code there; it is already copied:"},
  };
  for (auto& n : notes) {
    p.pairPage.Set(n.page);
    p.pairRefused.Set(n.refused);
    EXPECT_EQ(p.pairingNote(), n.want) << n.page;
  }
}

TEST(PanelTexts, QuestionsBeforeWhatCannotBeTakenBack) {
  // The single-task question is compared whole; for three tasks the count in the message and the
  // start of the detail are enough to show the plural wording.
  EXPECT_EQ(quitAsking(1), (Asking{.title = "Quit Ovrin Runner",
                                   .message = "A task is running here.",
                                   .detail = "Quitting stops it now: what it has changed so far is committed, and "
                                             "Ovrin shows it as failed, because the runner was shut down. Tasks "
                                             "still waiting in Ovrin are taken when the runner is back.",
                                   .yes = "Quit"}));
  EXPECT_EQ(quitAsking(3).message, "3 tasks are running here.");
  EXPECT_TRUE(base::StartsWith(quitAsking(3).detail, "Quitting stops them now: what they have changed"));

  panel p;
  p.machine = "this computer";
  p.account.Set("ann@example.com");
  struct Case {
    std::string server;
    size_t tasks;
    std::string message, detailEnd;
  };
  // Each row checks how the detail ends. With no task it must end at "are kept.", which proves
  // that no sentence on stopped tasks was added. The middle row has a server other than the
  // default, so the message names its host and port without the scheme.
  const Case cases[] = {
      {config::DefaultServer(), 0, "Disconnect this computer from ann@example.com?",
       "The folders, printers and settings here are kept."},
      {"http://127.0.0.1:8377", 1, "Disconnect this computer from ann@example.com on 127.0.0.1:8377?",
       "The task running here is stopped."},
      {config::DefaultServer(), 2, "Disconnect this computer from ann@example.com?",
       "The 2 tasks running here are stopped."},
  };
  for (auto& c : cases) {
    p.server.Set(c.server);
    Asking a = disconnectAsking(p, c.tasks);
    EXPECT_EQ(a.message, c.message);
    EXPECT_TRUE(base::StartsWith(a.detail, "Ovrin forgets this computer: no task can be sent here")) << a.detail;
    EXPECT_TRUE(base::EndsWith(a.detail, c.detailEnd)) << a.detail;
    EXPECT_EQ(a.yes, "Disconnect");
  }
  EXPECT_TRUE(base::StartsWith(terminalsAsking(p).detail, "A terminal gives full access to this machine, as you.\n\n"));
  EXPECT_EQ(terminalsAsking(p).yes, "Allow");
}

TEST(PanelTexts, AgentsAndEndedTasks) {
  struct Agent {
    runner::Agent a;
    std::string want;
  };
  // The members are given in the order name, login, reason. An agent with a login shows that, and
  // one without shows what keeps it from working.
  const Agent agents[] = {
      {{"Claude Code", "Max subscription", ""}, "Claude Code: Max subscription"},
      {{"Codex", "", "not logged in"}, "Codex: not logged in"},
      {{"Pi", "", "needs Node.js 22.19.0 or newer, and /usr/bin/node (the node on its search path) is v18.19.0"},
       "Pi: needs Node.js 22.19.0 or newer, and /usr/bin/node (the node on its search path) is v18.19.0"},
  };
  for (auto& c : agents) EXPECT_EQ(agentLine(c.a), c.want);
  struct Ended {
    runner::Ended e;
    std::string want;
  };
  // The line break in the first prompt is folded to a space by brief, and the error "boom" of the
  // failed task does not appear in the line.
  const Ended ended[] = {
      {{.ID = 1, .Prompt = "fix\nthe bug", .Status = "succeeded"}, "Done: fix the bug"},
      {{.ID = 2, .Prompt = "x", .Status = "failed", .Error = "boom"}, "Failed: x"},
      {{.ID = 3, .Prompt = "y", .Status = "cancelled"}, "Stopped: y"},
  };
  for (auto& c : ended) EXPECT_EQ(endedLine(c.e), c.want);
}

TEST(PanelTexts, OnlyWebAddressesAreWebAddresses) {
  struct Case {
    std::string address;
    bool web;
  };
  const Case cases[] = {
      {"https://ovrin.app/pair?code=X", true},
      {"HTTP://127.0.0.1:8377/pair", true},
      {"file:///etc/passwd", false},
      {"x-probe-handler://run?cmd=id", false},
      {"--version", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"/pair?code=X", false},
      {"", false},
      {" https://ovrin.app", false},
  };
  for (auto& c : cases) EXPECT_EQ(webAddress(c.address), c.web) << c.address;
}

TEST(PanelModel, SetConfigAndState) {
  panel p;
  config::Config c;
  c.Server = "";
  c.Token = "t";
  c.Account = "ann@example.com";
  c.Folders = {{"site", "/src/site"}};
  p.setConfig(c);
  // The saved server is empty, so the default set by the constructor is still there.
  EXPECT_EQ(p.server.Peek(), config::DefaultServer());
  EXPECT_EQ(p.account.Peek(), "ann@example.com");
  EXPECT_EQ(p.folders.Peek().size(), 1u);
  // Without a token the configuration is no longer paired, so the account must go from the panel
  // although c.Account keeps its value.
  c.Token.clear();
  c.Server = "https://other.example";
  p.setConfig(c);
  EXPECT_EQ(p.account.Peek(), "");
  EXPECT_EQ(p.server.Peek(), "https://other.example");

  runner::State s;
  s.Online = true;
  s.Problem = "down";
  s.Terminals = {"a", "b"};
  s.Unsaved = {"the pairing"};
  p.setState(s);
  EXPECT_TRUE(p.online.Peek());
  EXPECT_EQ(p.offline.Peek(), "down");
  EXPECT_EQ(p.open.Peek(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.unsaved.Peek(), (std::vector<std::string>{"the pairing"}));

  // What came from outside is shown on one short line.
  c.Token = "t";
  // The line break and the escape character must arrive as visible text, so the account stays on
  // one line.
  c.Account = "ann\n\x1b[2Jroot@example.com";
  p.setConfig(c);
  EXPECT_EQ(p.account.Peek(), "ann\\n\\x1b[2Jroot@example.com");
  s.Problem = "Ovrin answered: " + std::string(3000, 'e');
  s.Terminals = {"fix \x1b]0;x\x07"};
  p.setState(s);
  // "Ovrin answered: " is 16 characters long, which leaves 984 of the 1000 for the letters before
  // the "...".
  EXPECT_EQ(p.offline.Peek(), "Ovrin answered: " + std::string(1000 - 16, 'e') + "...");
  EXPECT_EQ(p.open.Peek(), (std::vector<std::string>{"fix \\x1b]0;x\\x07"}));
  EXPECT_FALSE(p.agents.Peek());  // not looked for yet
  s.Agents = std::vector<runner::Agent>{{"Codex", "", "not logged in"}};
  s.Recent = {{.ID = 4, .Prompt = "p", .Status = "failed", .Error = "e"}};
  p.setState(s);
  // These texts are short and have nothing to escape, so the copies must equal the state exactly.
  EXPECT_EQ(p.agents.Peek(), s.Agents);
  EXPECT_EQ(p.recent.Peek(), s.Recent);
  // An agent's and a task's own words are outside texts too.
  s.Agents = std::vector<runner::Agent>{{"Pi", "", "needs Node.js\n\x1b[2J"}};
  s.Recent = {{.ID = 5, .Prompt = "p", .Status = "failed", .Error = "boom\r\n" + std::string(3000, 'e')}};
  p.setState(s);
  EXPECT_EQ((*p.agents.Peek())[0].Why, "needs Node.js\\n\\x1b[2J");
  // The limit counts escaped text: "boom" and the two escapes of two characters each make 8, so
  // 992 letters follow, where counting the raw 6 would leave 994.
  EXPECT_EQ(p.recent.Peek()[0].Error, "boom\\r\\n" + std::string(1000 - 8, 'e') + "...");
}

TEST(PanelModel, OnlyRealChangesNotify) {
  panel p;
  int heard = 0;
  auto reg = p.devices.Watch([&] { heard++; });
  api::Device d{.Identifier = "S1", .Progress = 5};
  // The first write differs from the empty list and is heard; the second is equal and is not, so
  // the count is 1.
  p.devices.Set({d});
  p.devices.Set({d});
  EXPECT_EQ(heard, 1);
  d.Progress = std::nullopt;  // an optional field inside a list element
  p.devices.Set({d});
  EXPECT_EQ(heard, 2);
  // Adds ten instead of one, so the two watchers can be told apart in the sum. The first and third
  // writes below change something and the second does not: 2 + 10 + 10 = 22.
  auto tasks = p.tasks.Watch([&] { heard += 10; });
  p.tasks.Set({api::Task{.ID = 1, .GitHubOwners = {"a"}}});
  p.tasks.Set({api::Task{.ID = 1, .GitHubOwners = {"a"}}});
  p.tasks.Set({api::Task{.ID = 1, .GitHubOwners = {"b"}}});
  EXPECT_EQ(heard, 22);
  reg.Release();
  // This is a real change, from one device to none, so the unchanged count shows that the released
  // watcher is no longer called.
  p.devices.Set({});
  EXPECT_EQ(heard, 22);
}

TEST(PanelModel, ClosePrinterFormEmptiesIt) {
  panel p;
  p.adding.Set(true);
  p.addHost.Set("10.0.0.5");
  p.addCode.Set("1234");
  p.found.Set({Found{.Serial = "S"}});
  // Set apart from the observed fields because closePrinterForm has to reset it by assignment; a
  // forgotten reset would carry the old printer into the next use of the form.
  p.addAs = Found{.Serial = "S"};
  p.closePrinterForm();
  EXPECT_FALSE(p.adding.Peek());
  EXPECT_TRUE(p.addHost.Peek().empty() && p.addCode.Peek().empty() && p.found.Peek().empty());
  EXPECT_EQ(p.addAs, Found{});
}

}  // namespace
}  // namespace ovrin::menubar

namespace ovrin::menubar {
namespace {

TEST(Updater, Versions) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  // Parts are expected to compare as numbers, since as text "1.10" would come before "1.9". A
  // missing part counts as zero, so "1.2" is not newer than "1.2.0", and an empty version is older
  // than any given here.
  const Case cases[] = {
      {"1.2.0", "1.1.9", true}, {"1.10", "1.9", true}, {"1.2", "1.2.0", false}, {"2-beta", "1.9", true},
      {"1.0", "1.0", false},    {"0.9", "1.0", false}, {"1.0", "", true},       {"", "1.0", false},
  };
  for (auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A raw server stands in for the feed, answering with the status and body
// given.
TEST(Updater, ReadsTheFeedOverHTTP) {
  // Guards the reply, which the test writes and the server's handler reads, possibly on another
  // thread.
  base::Mutex mu;
  test::Reply next;
  test::HttpServer srv([&](const test::Seen&) {
    base::MutexLock l(mu);
    return next;
  });
  auto feed = [&](int status, const std::string& body) {
    {
      // The lock covers only the block around the assignment. Held during readFeed, it would block
      // the handler, which needs the same mutex to answer, and the request could not finish.
      base::MutexLock l(mu);
      next = test::Answer(status, body);
    }
    return readFeed(base::Context::Background(), srv.URL() + "/feed.json", "1.2.0");
  };
  auto newer = feed(200, R"({"version":"1.3.0","url":"https://ovrin.app/download"})");
  // Two layers are checked: the outer one tells whether the feed could be read, the inner one
  // whether it offers a newer release. The message says which of them was missing.
  ASSERT_TRUE(newer && *newer) << (newer ? "no release" : newer.error().Text());
  EXPECT_EQ((*newer)->version, "1.3.0");
  EXPECT_EQ((*newer)->url, "https://ovrin.app/download");
  // The feed offers the version already running, so the read succeeds and holds no release.
  auto same = feed(200, R"({"version":"1.2.0","url":"https://ovrin.app/download"})");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // All four come with status 200, so the body alone decides: an address that is not a web page,
  // no address, no JSON, and JSON that is not an object. A higher version number does not help the
  // first two.
  for (auto body : {R"({"version":"9.0","url":"file:///etc/passwd"})", R"({"version":"9.0"})", "<html>", "[]"}) {
    auto r = feed(200, body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Text(), "the update feed is not readable");
  }
  // Here the status decides, and the error names it instead of calling the feed unreadable.
  auto missing = feed(404, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "the update feed answered 404 Not Found");
}

}  // namespace
}  // namespace ovrin::menubar
