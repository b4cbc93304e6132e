#include "internal/config/config.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "testing/full_disk_testing.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::config {
namespace {

namespace fs = base::fs;
namespace proc = base::proc;
using base::Ok;
using base::Result;
using namespace std::chrono_literals;

// ---- child modes: the test program started again as a second runner process

// Appends n pairings tagged with tag, after its standard input closes (so two
// children start their updates together).
int childUpdate(const std::string& dir, const std::string& tag, int n) {
  std::string buf;
  while (std::getline(std::cin, buf)) {
  }
  auto store = Store::OpenAt(dir);
  if (!store) return 2;
  for (int i = 0; i < n; ++i) {
    auto r = store->Update([&](Config& c) {
      c.Away.push_back(Pairing{fmt::format("{}-{}", tag, i), "t", "", ""});
      return Ok();
    });
    if (!r) {
      std::cerr << r.error().Text() << "\n";
      return 1;
    }
  }
  return 0;
}

// Rewrites a configuration of a few hundred kilobytes until it is killed; says
// "r" after its first write.
int childChurn(const std::string& dir) {
  auto store = Store::OpenAt(dir);
  if (!store) return 2;
  const std::string token(20000, 'x');
  for (int i = 0;; ++i) {
    auto r = store->Update([&](Config& c) {
      c.Away.push_back(Pairing{fmt::format("s{}", i), token, "n", "a"});
      if (c.Away.size() > 16) c.Away.erase(c.Away.begin());
      c.Token = std::to_string(i);
      return Ok();
    });
    if (!r) return 1;
    if (i == 0) {
      std::cout << "r" << std::endl;
    }
  }
}

// Holds the instance lock until its standard input closes.
int childHoldLock(const std::string& dir) {
  auto store = Store::OpenAt(dir);
  if (!store) return 2;
  auto release = store->LockInstance();
  if (!release) {
    std::cout << release.error().Text() << std::endl;
    return 1;
  }
  std::cout << "locked" << std::endl;
  std::string buf;
  while (std::getline(std::cin, buf)) {
  }
  (*release)();
  return 0;
}

// ---- helpers

class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string errorText(const Result<void>& r) { return r ? "" : r.error().Text(); }
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> listDir(const std::string& dir) {
  proc::Spec spec;
  spec.path = "/bin/ls";
  spec.args = {"-A", dir};
  spec.stdoutMode = proc::Out::Capture;
  auto out = proc::Run(base::Context::Background(), spec, 5s);
  EXPECT_TRUE(out) << errorText(out);
  std::vector<std::string> names;
  for (auto& n : base::Split(out ? out->out : "", '\n')) {
    if (!n.empty()) names.push_back(n);
  }
  return names;
}

std::unique_ptr<proc::Process> startChild(std::vector<std::string> args, proc::In in = proc::In::Pipe,
                                          proc::Out out = proc::Out::Null) {
  auto self = proc::ExecutablePath();
  EXPECT_TRUE(self);
  args.insert(args.begin(), "--child");
  proc::Spec spec;
  spec.path = *self;
  spec.args = args;
  spec.stdinMode = in;
  spec.stdoutMode = out;
  spec.stderrMode = proc::Out::Tail;
  auto p = proc::Process::Start(spec);
  EXPECT_TRUE(p) << errorText(p);
  return p ? std::move(*p) : nullptr;
}

// Reads one line from the child's standard output (at most 10 seconds).
std::string readLine(proc::Process& p) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  std::string line;
  char c;
  while (proc::ReadFd(p.StdoutFd(), &c, 1, ctx.Done()) == 1 && c != '\n') line.push_back(c);
  return line;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("config-test-");
    tmp_ = dir_->path;
    ASSERT_TRUE(fs::MakeDirs(tmp_ + "/b/user/projects/app"));
    home_.emplace("HOME", tmp_ + "/b/user");
    auto s = Store::OpenAt(tmp_ + "/a/cfg");
    ASSERT_TRUE(s) << errorText(s);
    store_ = *s;
  }
  void TearDown() override { home_.reset(); }
  std::string file() const { return store_->Dir() + "/config.json"; }
  std::string mkdir(const std::string& rel) {
    std::string p = tmp_ + "/" + rel;
    EXPECT_TRUE(fs::MakeDirs(p));
    return p;
  }

  std::optional<test::TempDir> dir_;
  std::string tmp_;
  std::optional<EnvVar> home_;
  std::optional<Store> store_;
};

// ---- the file

TEST_F(StoreTest, MissingFileAndPartialFilesKeepDefaults) {
  auto fresh = store_->Load();
  ASSERT_TRUE(fresh) << errorText(fresh);
  EXPECT_EQ(*fresh, Config{});
  EXPECT_EQ(fresh->Server, DefaultServer());
  EXPECT_TRUE(base::StartsWith(DefaultServer(), "https://"));
  EXPECT_FALSE(fresh->Paired());

  struct Case {
    std::string text;
    Config want;
  };
  Config tokenOnly;
  tokenOnly.Token = "tok";
  Config nulls;
  nulls.Folders = {};
  Config listed;
  listed.Server = "https://other.example";
  listed.Folders = {{"a", "/a"}, {"", ""}, {"", "/c"}};
  listed.Terminals = true;
  listed.Printers = {{"P", "10.0.0.2", "S1", "code", "", ""}};
  const std::vector<Case> cases = {
      {R"({"token": "tok"})", tokenOnly},
      {R"({"token": "tok", "unknown": {"deep": [1, 2]}, "folders": null, "server": null})", tokenOnly},
      {"null", Config{}},
      {R"({"server": "https://other.example", "terminals": true, "folders": [{"name": "a", "path": "/a", "x": 1},)"
       R"( null, {"path": "/c"}], "printers": [{"name": "P", "host": "10.0.0.2", "serial": "S1", "access_code": "code"}]})",
       listed},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::WriteFile(file(), c.text));
    auto got = store_->Load();
    ASSERT_TRUE(got) << c.text << ": " << errorText(got);
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(StoreTest, WritesTheExactFormat) {
  ASSERT_TRUE(store_->Update([](Config&) { return Ok(); }));
  auto empty = fs::ReadFile(file());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, fmt::format(R"({{
  "server": "{}",
  "token": "",
  "name": "",
  "account": "",
  "folders": [],
  "terminals": false
}}
)",
                                DefaultServer()));

  Config full;
  full.Server = "https://a.example";
  full.Token = "tok";
  full.Name = "mac";
  full.Account = "me@example.com";
  full.Folders = {{"app \"1\"", "/w/app"}};
  full.Away = {{"https://b.example", "tb", "mac-b", "b@x"}};
  full.Terminals = true;
  full.Printers = {{"P1", "10.0.0.2", "S1", "c1", "", ""}, {"P2", "10.0.0.3", "S2", "c2", "X1C", "ab:cd"}};
  ASSERT_TRUE(store_->Update([&](Config& c) {
    c = full;
    return Ok();
  }));
  auto text = fs::ReadFile(file());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "server": "https://a.example",
  "token": "tok",
  "name": "mac",
  "account": "me@example.com",
  "folders": [
    {
      "name": "app \"1\"",
      "path": "/w/app"
    }
  ],
  "away": [
    {
      "server": "https://b.example",
      "token": "tb",
      "name": "mac-b",
      "account": "b@x"
    }
  ],
  "terminals": true,
  "printers": [
    {
      "name": "P1",
      "host": "10.0.0.2",
      "serial": "S1",
      "access_code": "c1"
    },
    {
      "name": "P2",
      "host": "10.0.0.3",
      "serial": "S2",
      "access_code": "c2",
      "model": "X1C",
      "cert_pin": "ab:cd"
    }
  ]
}
)");
  EXPECT_EQ(*store_->Load(), full);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(store_->Dir() + "/config.lock"), 0600u);
  EXPECT_THAT(listDir(store_->Dir()), ::testing::UnorderedElementsAre("config.json", "config.lock"));
}

TEST_F(StoreTest, UnreadableFileIsReportedAndNeverOverwritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated", R"({"server": "https://a.example", "folders": [{"name": "a")"},
      {"not JSON", "server = https://a.example\n"},
      {"empty", ""},
      {"a list", "[1, 2]"},
      {"server a number", R"({"server": 5})"},
      {"terminals a text", R"({"terminals": "yes"})"},
      {"folders an object", R"({"folders": {"name": "a"}})"},
      {"folder name a number", R"({"folders": [{"name": 1, "path": "/a"}]})"},
      {"printer a list", R"({"printers": [[]]})"},
      {"away token false", R"({"away": [{"server": "s", "token": false}]})"},
      {"nested deeply", std::string(5000, '[') + std::string(5000, ']')},
      {"not UTF-8", "{\"name\": \"\xff\"}"},
      {"huge", "{\"name\": \"" + std::string(17u << 20, 'a') + "\"}"},
  };
  for (const auto& [what, text] : cases) {
    ASSERT_TRUE(fs::WriteFile(file(), text));
    auto got = store_->Load();
    ASSERT_FALSE(got) << what;
    const base::Error& err = got.error();
    ASSERT_NE(err.Cause(), nullptr) << what;
    EXPECT_EQ(err.Text(), file() + " is not readable: " + err.Cause()->Text()) << what;
    EXPECT_FALSE(err.Cause()->Text().empty()) << what;

    bool called = false;
    auto upd = store_->Update([&](Config& c) {
      called = true;
      c.Token = "overwritten";
      return Ok();
    });
    EXPECT_FALSE(upd) << what;
    EXPECT_EQ(errorText(upd), err.Text()) << what;
    EXPECT_FALSE(called) << what;
    EXPECT_EQ(*fs::ReadFile(file()), text) << what;
  }
}

// A file that does not decode is reported by where and what, never by what
// it holds: its text is the token or an access code as often as not.
TEST_F(StoreTest, DecodeFaultsShowThePositionAndKindNeverTheFile) {
  const std::string secret = "SECRET-cfg-5a1f";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\n  \"token\": \"" + secret, "line 2, column 28: invalid string: missing closing quote"},
      {"{\n  \"token\": \"" + secret + "\x01\"\n}",
       "line 2, column 28: invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {"{\"token\": \"" + secret + "\xc3\"}", "line 1, column 28: invalid string: ill-formed UTF-8 byte"},
      {"{\"token\": \"" + secret + "\",", "line 1, column 29: unexpected end of input; expected string literal"},
      {"{\"token\": " + secret + "}", "line 1, column 11: invalid literal"},
      {"{\"printers\": [{\"name\": \"P\", \"access_code\": \"" + secret + "\t\"}]}",
       "line 1, column 60: invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {"{\"token\": \"" + secret + "\", \"name\": 1e99999}", "number overflow"},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(fs::WriteFile(file(), text));
    auto got = store_->Load();
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), file() + " is not readable: " + want);
  }

  // Once read, the configuration's secrets are masked wherever they travel.
  ASSERT_TRUE(
      fs::WriteFile(file(), "{\"token\": \"" + secret + "\", \"printers\": [{\"access_code\": \"code-SECRET-77\"}]}"));
  ASSERT_TRUE(store_->Load());
  EXPECT_EQ(base::Error("refused " + secret + " and code-SECRET-77").Text(), "refused *** and ***");
}

TEST_F(StoreTest, FailedChangeWritesNothing) {
  auto r = store_->Update([](Config& c) -> Result<void> {
    c.Token = "half";
    return base::Fail("no");
  });
  EXPECT_EQ(errorText(r), "no");
  EXPECT_FALSE(fs::Exists(file()));

  // A text that is not UTF-8 cannot be stored faithfully: refused, old file kept.
  ASSERT_TRUE(store_->Update([](Config& c) {
    c.Token = "kept";
    return Ok();
  }));
  auto bad = store_->Update([](Config& c) {
    c.Name = "\xc3(";
    return Ok();
  });
  EXPECT_FALSE(bad);
  EXPECT_EQ(store_->Load()->Token, "kept");
  EXPECT_THAT(listDir(store_->Dir()), ::testing::UnorderedElementsAre("config.json", "config.lock"));
}

TEST_F(StoreTest, ThreadsUpdatingAndReadingLoseNothing) {
  constexpr int kThreads = 4, kEach = 40;
  std::atomic<int> loadFailures{0};
  std::atomic<bool> writing{true};
  {
    base::Threads threads;
    threads.Go([&] {
      while (writing) {
        if (!store_->Load()) ++loadFailures;
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t, store = *store_] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(store.Update([&](Config& c) {
            c.Away.push_back(Pairing{fmt::format("{}-{}", t, i), "", "", ""});
            return Ok();
          }));
        }
      });
    }
    writers.clear();
    writing = false;
  }
  EXPECT_EQ(loadFailures, 0);
  EXPECT_EQ(store_->Load()->Away.size(), size_t(kThreads * kEach));
}

TEST_F(StoreTest, TwoProcessesUpdatingAtOnceLoseNothing) {
  constexpr int kEach = 200;
  auto a = startChild({"update", store_->Dir(), "a", std::to_string(kEach)});
  auto b = startChild({"update", store_->Dir(), "b", std::to_string(kEach)});
  ASSERT_TRUE(a && b);
  a->CloseStdin();
  b->CloseStdin();
  for (auto* p : {a.get(), b.get()}) {
    auto exit = p->Wait(60s);
    ASSERT_TRUE(exit);
    p->Drain(5s);
    EXPECT_TRUE(exit->Ok()) << exit->Text() << ": " << p->Stderr();
  }
  auto cfg = store_->Load();
  ASSERT_TRUE(cfg);
  std::set<std::string> seen;
  for (auto& p : cfg->Away) seen.insert(p.Server);
  EXPECT_EQ(seen.size(), size_t(2 * kEach));
  EXPECT_EQ(cfg->Away.size(), size_t(2 * kEach));
  EXPECT_TRUE(seen.count("a-0") && seen.count(fmt::format("b-{}", kEach - 1)));
}

TEST_F(StoreTest, KilledWriterNeverLeavesAPartialFile) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 25; ++round) {
    auto child = startChild({"churn", store_->Dir()}, proc::In::Null, proc::Out::Pipe);
    ASSERT_TRUE(child);
    ASSERT_EQ(readLine(*child), "r");
    // Readers meanwhile see the old file or the new one, never a part.
    auto killAt = base::Clock::now() + std::chrono::microseconds(rng() % 30000);
    while (base::Clock::now() < killAt) {
      auto seen = store_->Load();
      ASSERT_TRUE(seen) << errorText(seen);
    }
    child->SignalGroup(SIGKILL);
    auto exit = child->Wait(10s);
    ASSERT_TRUE(exit);
    ASSERT_EQ(exit->signal, SIGKILL);

    auto cfg = store_->Load();
    ASSERT_TRUE(cfg) << "round " << round << ": " << errorText(cfg);
    ASSERT_FALSE(cfg->Away.empty());
    for (auto& p : cfg->Away) ASSERT_EQ(p.Token.size(), 20000u);
  }
  // Only the stale temporary files of killed writers may remain beside the file.
  for (auto& name : listDir(store_->Dir())) {
    if (name == "config.json" || name == "config.lock") continue;
    EXPECT_TRUE(base::StartsWith(name, "config-") && base::EndsWith(name, ".tmp")) << name;
  }
}

// ---- the instance lock

TEST_F(StoreTest, InstanceLockIsExclusiveAcrossProcessesAndOpens) {
  auto holder = startChild({"hold-lock", store_->Dir()}, proc::In::Pipe, proc::Out::Pipe);
  ASSERT_TRUE(holder);
  ASSERT_EQ(readLine(*holder), "locked");

  auto started = base::Clock::now();
  auto second = store_->LockInstance();
  EXPECT_EQ(errorText(second), "a runner is already running on this machine");
  EXPECT_LT(base::Clock::now() - started, 2s);

  holder->CloseStdin();
  auto exit = holder->Wait(10s);
  ASSERT_TRUE(exit && exit->Ok());

  auto mine = store_->LockInstance();
  ASSERT_TRUE(mine) << errorText(mine);
  EXPECT_EQ(modeOf(store_->Dir() + "/run.lock"), 0600u);
  // Another open in this very process is refused as well...
  EXPECT_EQ(errorText(store_->LockInstance()), "a runner is already running on this machine");
  (*mine)();
  (*mine)();  // a second release does nothing
  // ...and after the release it is free.
  auto again = store_->LockInstance();
  ASSERT_TRUE(again) << errorText(again);
  (*again)();
}

// ---- folders

TEST_F(StoreTest, FolderRules) {
  const std::string user = tmp_ + "/b/user";
  const std::string app = user + "/projects/app";
  const std::string cfgHome = store_->Dir();
  ASSERT_TRUE(fs::WriteFile(user + "/notes.txt", "x"));
  ASSERT_EQ(::symlink(user.c_str(), (tmp_ + "/home-link").c_str()), 0);
  mkdir("a/cfg/threads");
  const std::string holdsHome = " holds your whole home folder; choose a project inside it";
  const std::string ownFiles = "that folder holds the runner's own files";

  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> refused = {
      {user + "/notes.txt", user + "/notes.txt is not a folder"},
      {user, user + holdsHome},
      {tmp_ + "/home-link", user + holdsHome},
      {tmp_ + "/b", tmp_ + "/b" + holdsHome},
      {"/", "/" + holdsHome},
      {cfgHome, ownFiles},
      {cfgHome + "/threads", ownFiles},
      {tmp_ + "/a", ownFiles},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(errorText(store_->AddFolder(c.path, "")), c.want) << c.path;
  }
  EXPECT_TRUE(base::StartsWith(errorText(store_->AddFolder(tmp_ + "/missing", "")), "realpath "));
  EXPECT_TRUE(store_->Load()->Folders.empty());

  // Accepted; the same folder again, through a link and a final slash, is not.
  auto first = store_->AddFolder(app, "");
  ASSERT_TRUE(first) << errorText(first);
  EXPECT_EQ(*first, (config::Folder{"app", app}));
  EXPECT_EQ(errorText(store_->AddFolder(tmp_ + "/home-link/projects/app/", "other")),
            app + " is already allowed, as \"app\"");

  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "app (2)"},         // another folder named app
      {"  app  ", "app (3)"},  // trimmed, then taken
      {"   ", "d3"},           // spaces only: the last path element
      {std::string(80, 'x'), std::string(70, 'x')},
      {"\xc3\xa9" + std::string(79, 'e') + "!", "\xc3\xa9" + std::string(69, 'e')},  // code points, not bytes
  };
  int n = 0;
  for (const auto& [given, want] : names) {
    std::string dir = ++n <= 2 ? mkdir(fmt::format("b/user/w{}/app", n)) : mkdir(fmt::format("b/user/d{}", n));
    auto got = store_->AddFolder(dir, given);
    ASSERT_TRUE(got) << errorText(got);
    EXPECT_EQ(got->Name, want) << given;
    EXPECT_EQ(got->Path, dir);
  }
  auto cfg = store_->Load();
  ASSERT_EQ(cfg->Folders.size(), 1 + names.size());
  EXPECT_EQ(cfg->FindFolder("app (2)")->Path, user + "/w1/app");
  EXPECT_FALSE(cfg->FindFolder("App"));

  EXPECT_TRUE(store_->RemoveFolder("app"));
  EXPECT_EQ(errorText(store_->RemoveFolder("app")), "no folder named \"app\"");
  EXPECT_EQ(errorText(store_->RemoveFolder("a\tb")), "no folder named \"a\\tb\"");
  EXPECT_FALSE(store_->Load()->FindFolder("app"));
  EXPECT_TRUE(store_->Load()->FindFolder("app (2)"));
}

// ---- printers

TEST_F(StoreTest, PrintersAreReplacedBySerial) {
  auto a = store_->AddPrinter("  Lab  ", "10.0.0.2", "S1", "c1", "X1C", "pin");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (config::Printer{"Lab", "10.0.0.2", "S1", "c1", "X1C", "pin"}));
  EXPECT_EQ(store_->AddPrinter("Lab", "10.0.0.3", "S2", "c2", "", "")->Name, "Lab (2)");
  EXPECT_EQ(store_->AddPrinter("", "10.0.0.4", "S3", "c3", "", "")->Name, "Printer");
  EXPECT_EQ(store_->AddPrinter(std::string(75, 'p'), "h", "S4", "c4", "", "")->Name, std::string(70, 'p'));

  // Re-adding S1 replaces it, and its name is free again.
  auto re = store_->AddPrinter("Lab", "10.0.0.9", "S1", "new", "", "");
  ASSERT_TRUE(re);
  EXPECT_EQ(*re, (config::Printer{"Lab", "10.0.0.9", "S1", "new", "", ""}));
  auto cfg = store_->Load();
  ASSERT_EQ(cfg->Printers.size(), 4u);
  EXPECT_EQ(*cfg->FindPrinter("S1"), *re);
  EXPECT_FALSE(cfg->FindPrinter("Lab"));

  EXPECT_TRUE(store_->RemovePrinter("Lab (2)"));
  EXPECT_TRUE(store_->RemovePrinter("S3"));
  EXPECT_EQ(errorText(store_->RemovePrinter("S3")), "no printer named \"S3\"");
  cfg = store_->Load();
  ASSERT_EQ(cfg->Printers.size(), 2u);
  EXPECT_EQ(cfg->Printers[0].Serial, "S4");
  EXPECT_EQ(cfg->Printers[1].Serial, "S1");
}

// ---- servers

TEST_F(StoreTest, SwitchingServersSetsPairingsAside) {
  const std::string A = "https://a.example", B = "https://b.example", C = "http://localhost:8080";
  ASSERT_TRUE(store_->Update([&](Config& c) {
    c.Server = A;
    c.Token = "ta";
    c.Name = "mac";
    c.Account = "me";
    return Ok();
  }));
  auto same = store_->SwitchServer(A);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Token, "ta");
  EXPECT_TRUE(same->Away.empty());

  auto atB = store_->SwitchServer(B);
  ASSERT_TRUE(atB);
  EXPECT_EQ(atB->Server, B);
  EXPECT_FALSE(atB->Paired());
  EXPECT_EQ(atB->Name, "");
  EXPECT_EQ(atB->Away, (std::vector<Pairing>{{A, "ta", "mac", "me"}}));
  EXPECT_EQ(*store_->Load(), *atB);

  ASSERT_TRUE(store_->Update([&](Config& c) {
    c.Token = "tb";
    c.Name = "mac-b";
    c.Account = "me-b";
    return Ok();
  }));
  auto backA = store_->SwitchServer(A);
  ASSERT_TRUE(backA);
  EXPECT_EQ(backA->Server, A);
  EXPECT_EQ(backA->Token, "ta");
  EXPECT_EQ(backA->Name, "mac");
  EXPECT_EQ(backA->Away, (std::vector<Pairing>{{B, "tb", "mac-b", "me-b"}}));

  // Stale and doubled entries: the last one for the new server wins, one for
  // the current server is dropped, others keep their order.
  ASSERT_TRUE(store_->Update([&](Config& c) {
    c.Away = {{C, "c1", "", ""}, {A, "stale", "", ""}, {"https://x", "x", "", ""}, {C, "c2", "n", "m"}};
    return Ok();
  }));
  auto atC = store_->SwitchServer(C);
  ASSERT_TRUE(atC);
  EXPECT_EQ(atC->Token, "c2");
  EXPECT_EQ(atC->Name, "n");
  EXPECT_EQ(atC->Away, (std::vector<Pairing>{{"https://x", "x", "", ""}, {A, "ta", "mac", "me"}}));
}

TEST(StoreOnAFullDisk, KeepsWhatItCannotWriteAndWritesItWhenThereIsRoom) {
  auto disk = test::SmallDisk::Mount(256 * 1024);
  if (!disk) GTEST_SKIP() << disk.error().Text();
  std::vector<std::string> lines;
  base::Mutex mu;
  auto old = base::SetLogSink([&](std::string_view l) {
    base::MutexLock g(mu);
    lines.emplace_back(l);
  });
  auto s = Store::OpenAt((*disk)->Dir() + "/cfg");
  ASSERT_TRUE(s) << errorText(s);
  Store store = *s;
  ASSERT_TRUE(store.Update([](Config& c) -> Result<void> {
    c.Server = "https://ovrin.example";
    return Ok();
  }));
  auto before = fs::ReadFile(store.Dir() + "/config.json");
  ASSERT_TRUE(before);
  std::string folder = (*disk)->Dir() + "/site";
  ASSERT_TRUE(fs::MakeDirs(folder));
  (*disk)->Fill();

  // The service has made the machine and handed out its token: the runner
  // goes on paired, and nothing it was told is dropped.
  ASSERT_TRUE(store.Update([](Config& c) -> Result<void> {
    c.Token = "tok-full-disk-123456";
    c.Name = "mac";
    c.Account = "ann@example.com";
    return Ok();
  }));
  EXPECT_EQ(store.Unsaved(), std::vector<std::string>{"the pairing"});
  auto cfg = store.Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Token, "tok-full-disk-123456");
  // A changed setting joins it; the file stays as it was, whole.
  ASSERT_TRUE(store.AddFolder(folder, "site"));
  ASSERT_TRUE(store.Update([](Config& c) -> Result<void> {
    c.Terminals = true;
    return Ok();
  }));
  EXPECT_EQ(store.Unsaved(), (std::vector<std::string>{"the pairing", "the allowed folders", "the terminals setting"}));
  EXPECT_EQ(fs::ReadFile(store.Dir() + "/config.json").value_or(""), *before);
  auto still = store.Save();
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().Text(),
            "the disk is still full: the pairing, the allowed folders and the terminals setting wait to be saved");

  (*disk)->MakeRoom();
  ASSERT_TRUE(store.Save());
  EXPECT_THAT(store.Unsaved(), ::testing::IsEmpty());
  auto text = fs::ReadFile(store.Dir() + "/config.json");
  ASSERT_TRUE(text);
  auto saved = Decode(*text);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, "tok-full-disk-123456");
  EXPECT_EQ(saved->Account, "ann@example.com");
  EXPECT_TRUE(saved->Terminals);
  ASSERT_EQ(saved->Folders.size(), 1u);
  EXPECT_EQ(*store.Load(), *saved);
  base::SetLogSink(old);

  // The log says it plainly, without the token.
  base::MutexLock g(mu);
  ASSERT_EQ(lines.size(), 4u) << base::Join(lines, "\n");
  EXPECT_THAT(lines[0], ::testing::StartsWith("the disk is full: the pairing waits to be saved (write "));
  EXPECT_THAT(lines[0], ::testing::EndsWith(": no space left on device)"));
  EXPECT_THAT(lines[1],
              ::testing::StartsWith("the disk is full: the pairing and the allowed folders wait to be saved"));
  EXPECT_THAT(lines[2],
              ::testing::StartsWith(
                  "the disk is full: the pairing, the allowed folders and the terminals setting wait to be saved"));
  EXPECT_EQ(lines[3],
            "there is room on the disk again: the pairing, the allowed folders and the terminals setting are saved");
  for (auto& l : lines) EXPECT_EQ(l.find("tok-full-disk"), std::string::npos) << l;
}

TEST(CheckServer, Table) {
  const std::string https = "the server address must start with https://";
  struct Case {
    std::string text;
    std::string want;  // the canonical address, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://ovrin.app", "https://ovrin.app", true},
      {"https://ovrin.app///", "https://ovrin.app", true},
      {"https://ovrin.app/base/", "https://ovrin.app/base", true},
      {"HTTPS://Ovrin.App:8443", "https://Ovrin.App:8443", true},
      {"https://10.0.0.5", "https://10.0.0.5", true},
      {"http://localhost:8080/", "http://localhost:8080", true},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000", true},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"HTTP://localhost", "http://localhost", true},
      {"http://example.com", https, false},
      {"http://127.0.0.2", https, false},
      {"http://[0:0::1]:8080", https, false},
      {"http://LOCALHOST", https, false},
      {"http://localhost.example.com", https, false},
      {"http://127.0.0.1.example.com:8080", https, false},
      {"https://127.0.0.1.example.com", "https://127.0.0.1.example.com", true},
      {"ftp://localhost", https, false},
      {"ws://ovrin.app", https, false},
      {"ovrin.app", "\"ovrin.app\" is not a web address", false},
      {"localhost:8080", "\"localhost:8080\" is not a web address", false},
      {"https://", "\"https://\" is not a web address", false},
      {"/", "\"/\" is not a web address", false},
      {"", "\"\" is not a web address", false},
      {"https://exa mple.com", "\"https://exa mple.com\" is not a web address", false},
      {"https://\x01", "\"https://\\x01\" is not a web address", false},
      {"https://ann:pa55@", "\"https://***@\" is not a web address", false},
      {"http://ann:pa55@example.com", https, false},
  };
  for (const auto& c : cases) {
    auto got = CheckServer(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text << ": " << errorText(got);
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(errorText(got), c.want) << c.text;
    }
  }
}

// ---- the configuration home

TEST(Home, ChoiceAndCreation) {
  test::TempDir dir("config-home-");
  const std::string tmp = dir.path;
  struct Case {
    std::optional<std::string> runnerHome, xdg, home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {tmp + "/r", tmp + "/x", tmp + "/h", tmp + "/r"},
      {"", tmp + "/x", tmp + "/h", tmp + "/x/ovrin-runner"},
      {std::nullopt, "relative", tmp + "/h", tmp + "/h/.config/ovrin-runner"},
      {std::nullopt, std::nullopt, tmp + "/h", tmp + "/h/.config/ovrin-runner"},
  };
  for (const auto& c : cases) {
    EnvVar r("OVRIN_RUNNER_HOME", c.runnerHome), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto got = HomePath();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }

  // Open makes the home with its parents (0700) and resolves links in it.
  ASSERT_EQ(::symlink(tmp.c_str(), (tmp + "/link").c_str()), 0);
  {
    EnvVar r("OVRIN_RUNNER_HOME", tmp + "/link/deep/home");
    auto s = Store::Open();
    ASSERT_TRUE(s) << errorText(s);
    EXPECT_EQ(s->Dir(), tmp + "/deep/home");
    EXPECT_EQ(modeOf(tmp + "/deep"), 0700u);
    EXPECT_EQ(modeOf(tmp + "/deep/home"), 0700u);
  }
  ASSERT_TRUE(fs::WriteFile(tmp + "/file", "x"));
  {
    EnvVar r("OVRIN_RUNNER_HOME", tmp + "/file/home");
    EXPECT_FALSE(Store::Open());
  }
}

}  // namespace
}  // namespace ovrin::config

int main(int argc, char** argv) {
  using namespace ovrin::config;
  if (argc >= 4 && std::string(argv[1]) == "--child") {
    std::string mode = argv[2];
    if (mode == "update" && argc == 6) return childUpdate(argv[3], argv[4], std::atoi(argv[5]));
    if (mode == "churn") return childChurn(argv[3]);
    if (mode == "hold-lock") return childHoldLock(argv[3]);
    return 64;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
