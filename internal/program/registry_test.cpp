/*
 * Checks the agent table and the helpers that prepare a run: lookup by ID, the resume command, the
 * search for a binary, the environment, the bounded tail and the context file. The search test
 * builds real files under a temporary home and steers the code through HOME and PATH, so the
 * guards that set them must stay in scope during the call. Most tests walk a table of cases and
 * compare whole values, which pins order as well as content.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/program/fake_agent_testing.h"
#include "internal/program/internal.h"

namespace ovrin::program {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(Registry, GetByIdentifier) {
  std::vector<std::string> ids;
  for (const auto& p : Registry()) ids.push_back(p.ID);
  // Order counts here: Survey lists the installed agents in the order of the registry.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "opencode", "pi"}));

  struct Case {
    std::string id;
    std::string want;  // ID, or the error text
  };
  // An empty ID falls back to claude, and the match respects case, so "Claude" is unknown. In the
  // last case the raw string expects a backslash and an n, meaning the error quotes the ID escaped
  // and stays on one line.
  for (const auto& tc : std::vector<Case>{
           {"", "claude"},
           {"claude", "claude"},
           {"pi", "pi"},
           {"x", R"(this version of Ovrin Runner does not know "x"; update it)"},
           {"Claude", R"(this version of Ovrin Runner does not know "Claude"; update it)"},
           {"a\"b\n", R"(this version of Ovrin Runner does not know "a\"b\n"; update it)"},
       }) {
    auto got = Get(tc.id);
    // One comparison covers both outcomes: the ID on success, the error text otherwise.
    EXPECT_EQ(got ? (*got)->ID : got.error().Text(), tc.want) << tc.id;
  }
  EXPECT_EQ((*Get(""))->Name, "Claude Code");
}

TEST(Registry, ResumeCommandLine) {
  auto ctx = base::Context::Background();
  // The reference outlives the temporary result of Get, so it relies on the registry entry itself
  // staying in place.
  const Program& claude = **Get("claude");
  EXPECT_EQ(claude.Resume(ctx, "/opt/bin/claude", "/w", "s-1", false).value(),
            (std::vector<std::string>{"/opt/bin/claude", "--resume", "s-1"}));
  EXPECT_EQ(claude.Resume(ctx, "/opt/bin/claude", "/w", "s-1", true).value(),
            (std::vector<std::string>{"/opt/bin/claude", "--resume", "s-1", "--strict-mcp-config"}));

  // Works on a copy, so that replacing the hook leaves the shared registry entry as it was.
  Program withEnv = claude;
  withEnv.env = [](const base::Context&, const std::string&, const std::string&,
                   bool isolated) -> base::Result<std::vector<std::string>> {
    return isolated ? std::vector<std::string>{"A=1", "B=2"} : std::vector<std::string>{};
  };
  // Variables are passed by putting /usr/bin/env and the assignments before the binary. When the
  // hook returns none, as it does below without isolation, the command starts with the binary
  // itself.
  EXPECT_EQ(
      withEnv.Resume(ctx, "/x/claude", "/w", "s", true).value(),
      (std::vector<std::string>{"/usr/bin/env", "A=1", "B=2", "/x/claude", "--resume", "s", "--strict-mcp-config"}));
  EXPECT_EQ(withEnv.Resume(ctx, "/x/claude", "/w", "s", false).value(),
            (std::vector<std::string>{"/x/claude", "--resume", "s"}));
}

// A file tree in a temporary home folder.
struct Entry {
  std::string path;  // relative to the home folder
  // Link points at an executable file beside it, Broken at a name that is never created. Exec is
  // the default, so a case that gives just a path gets a runnable file.
  enum { Exec, Plain, Dir, Link, Broken } kind = Exec;
  int age = 0;  // seconds before now, for the modification time
};

// Builds one entry, parent folders included. It returns void because the ASSERT macros leave the
// function they stand in with a plain return.
void make(const std::string& home, const Entry& e) {
  std::string path = home + "/" + e.path;
  ASSERT_TRUE(base::fs::MakeDirs(base::fs::DirName(path)));
  switch (e.kind) {
    case Entry::Dir: ASSERT_TRUE(base::fs::MakeDirs(path)); return;
    case Entry::Link:
      ASSERT_TRUE(base::fs::WriteFile(path + ".real", "#!/bin/sh\n", 0700));
      ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
      return;
    case Entry::Broken: ASSERT_EQ(::symlink((path + ".gone").c_str(), path.c_str()), 0); return;
    default: ASSERT_TRUE(base::fs::WriteFile(path, "#!/bin/sh\n", e.kind == Entry::Exec ? 0755 : 0644));
  }
  // Only Exec and Plain entries get here; the other kinds have returned above, so an age given to
  // them has no effect.
  if (e.age > 0) {
    struct utimbuf t {};
    t.actime = t.modtime = ::time(nullptr) - e.age;
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
  }
}

TEST(Registry, FindLooksOnThePathThenInTheUsualFolders) {
  const std::string cmd = "ovrin-test-agent";
  Program prog{.ID = "t",
               .Name = "Test Agent",
               .command = cmd,
               .places = {".agent/bin", ".other/bin"},
               .help = "https://example.com/install"};
  struct Case {
    const char* name;
    std::vector<Entry> tree;
    std::string want;  // relative to the home folder, or the error
  };
  // For node versions "newest" means the file's modification time, not the number: v18 written 10
  // seconds ago beats v20 written 1000 seconds ago. v22 is fresher than both, but is skipped
  // because it has no execute bit.
  std::vector<Case> cases = {
      {"the search path wins", {{"path/" + cmd}, {".local/bin/" + cmd}}, "path/" + cmd},
      {".local/bin before places", {{".agent/bin/" + cmd}, {".local/bin/" + cmd}}, ".local/bin/" + cmd},
      {"places in order", {{".other/bin/" + cmd}, {".agent/bin/" + cmd}, {".bun/bin/" + cmd}}, ".agent/bin/" + cmd},
      {"folders and files without execute bits are skipped",
       {{".local/bin/" + cmd, Entry::Dir}, {".agent/bin/" + cmd, Entry::Plain}, {".local/share/pnpm/" + cmd}},
       ".local/share/pnpm/" + cmd},
      {"links are followed, broken ones skipped",
       {{".local/bin/" + cmd, Entry::Broken}, {".volta/bin/" + cmd, Entry::Link}},
       ".volta/bin/" + cmd},
      {"newest node version first",
       {{".nvm/versions/node/v18.0.0/bin/" + cmd, Entry::Exec, 10},
        {".nvm/versions/node/v20.1.0/bin/" + cmd, Entry::Exec, 1000},
        {".nvm/versions/node/v22.0.0/bin/" + cmd, Entry::Plain}},
       ".nvm/versions/node/v18.0.0/bin/" + cmd},
      {"a fixed folder beats node versions",
       {{".nvm/versions/node/v1/bin/" + cmd}, {"Library/pnpm/" + cmd}},
       "Library/pnpm/" + cmd},
      {"nowhere",
       {{".local/bin/" + cmd, Entry::Plain}},
       "Test Agent is not installed on this machine; see https://example.com/install"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir home;
    ASSERT_TRUE(base::fs::MakeDirs(home / "path"));
    for (const auto& e : tc.tree) make(home.path, e);
    ScopedEnv h("HOME", home.path);
    // The folder "empty" is never created, so each case also shows that a missing folder on the
    // search path is passed over.
    ScopedEnv p("PATH", home / "empty:" + home / "path");
    auto got = prog.Find();
    // A wanted value that starts with the program's name is an error text; anything else is a path
    // below the home folder.
    if (base::StartsWith(tc.want, "Test Agent")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), tc.want);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, home / tc.want);
    }
  }
}

TEST(Support, AgentEnvironment) {
  ScopedEnv home("HOME", "/home/u");
  const std::vector<std::string> scrubbed = {"CLAUDECODE",
                                             "CLAUDE_CODE_SSE_PORT",
                                             "CLAUDE_CODE_ENTRYPOINT",
                                             "CLAUDE_CODE_SESSION_ID",
                                             "CLAUDE_CODE_CHILD_SESSION",
                                             "OVRIN_UI_PROBE",
                                             "OVRIN_OPENER",
                                             "OVRIN_TIMINGS",
                                             "OVRIN_RUNNER_HOME"};
  // Holding the guards by pointer means that a growing vector moves pointers only, and the
  // variables stay set until the test ends. Setting them first matters: otherwise their absence
  // below would prove nothing.
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& name : scrubbed) set.push_back(std::make_unique<ScopedEnv>(name, "1"));
  // Shares its prefix with dropped names, so it shows that whole names are compared.
  ScopedEnv kept("CLAUDE_CODE_OTHER", "kept");

  struct Case {
    std::string path;
    std::string want;
  };
  // The binary's folder, /tools/bin, follows the inherited entries and comes before the fixed
  // ones. With an empty PATH the joined text starts with a colon, which is trimmed so that the
  // list begins at /tools/bin.
  for (const auto& tc : std::vector<Case>{
           {"/usr/x:/opt/y",
            "PATH=/usr/x:/opt/y:/tools/bin:/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
           {"", "PATH=/tools/bin:/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
           {"::/a:", "PATH=/a::/tools/bin:/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
       }) {
    ScopedEnv path("PATH", tc.path);
    auto env = environment("/tools/bin/agent");
    ASSERT_FALSE(env.empty());
    // The inherited PATH is dropped and the rebuilt one appended last, hence the check of the
    // final entry and the count of one.
    EXPECT_EQ(env.back(), tc.want);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& e) { return base::StartsWith(e, "PATH="); }), 1);
    for (const auto& e : env) {
      std::string name = e.substr(0, e.find('='));
      EXPECT_EQ(std::find(scrubbed.begin(), scrubbed.end(), name), scrubbed.end()) << e;
    }
    EXPECT_NE(std::find(env.begin(), env.end(), "CLAUDE_CODE_OTHER=kept"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/home/u"), env.end());
  }
}

TEST(Support, MergeEnv) {
  using L = std::vector<std::string>;
  struct Case {
    L base, extra, want;
  };
  // A replaced variable keeps its place, a new one goes to the end. Entries without "=" survive in
  // the base but are ignored in the extras. D=4 is appended first and D=5 then overwrites that
  // slot, and X=a=b shows that the name ends at the first "=".
  for (const auto& tc : std::vector<Case>{
           {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
           {{"A=1", "B=2", "C=3"}, {"B=9"}, {"A=1", "B=9", "C=3"}},
           {{"A=1", "A=2"}, {"A=3"}, {"A=1", "A=3"}},
           {{"LONE", "A=1"}, {"JUNK", "A=2", "D=4", "D=5", "E="}, {"LONE", "A=2", "D=5", "E="}},
           {{"X=a=b"}, {"X=c=d"}, {"X=c=d"}},
       }) {
    EXPECT_EQ(mergeEnv(tc.base, tc.extra), tc.want);
  }
}

TEST(Support, TailKeepsTheLastBytes) {
  std::string all;
  for (int i = 0; i < 10000; ++i) all.push_back(char('a' + i % 26));
  tail t(4000);
  size_t at = 0;
  // The pieces take both paths through Write. After 2500 bytes all are held; the 7000 exceed the
  // limit and leave bytes 5500 to 9499; the single byte and the 499 are appended and push out the
  // oldest, leaving 6000 to 9999.
  for (size_t piece : {2500, 7000, 1, 499}) {
    // The whole piece is reported as written, however little of it is kept.
    EXPECT_EQ(t.Write(std::string_view(all).substr(at, piece)), piece);
    at += piece;
  }
  EXPECT_EQ(t.String(), all.substr(6000));
  tail once(4000);
  once.Write(all);
  EXPECT_EQ(once.String(), all.substr(6000));
}

TEST(Support, WriteContextIsPrivate) {
  TempDir dir;
  Request req;
  req.Private = dir.path;
  req.Context = "You work in /x.\n";
  ASSERT_TRUE(base::fs::WriteFile(dir / "context.md", "old", 0644));
  // Whoever could open the old, wider file never reads the new content.
  int before = ::open((dir / "context.md").c_str(), O_RDONLY | O_CLOEXEC);
  // This descriptor stays on the old file: the write renames a new file over the name instead of
  // changing the one already open.
  ASSERT_GE(before, 0);
  ASSERT_TRUE(writeContext(req));
  char seen[16];
  ssize_t n = ::pread(before, seen, sizeof seen, 0);
  // A failed read gives -1, which is raised to 0 so that the comparison fails plainly instead of
  // building a string of enormous size.
  EXPECT_EQ(std::string(seen, size_t(std::max<ssize_t>(n, 0))), "old");
  ::close(before);
  EXPECT_EQ(testing::readText(dir / "context.md"), req.Context);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "context.md").c_str(), &st), 0);
  // The mode is that of the replacement; writing into the existing file would have kept 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder is not created on demand, so a missing one is an error.
  req.Private = dir / "missing";
  EXPECT_FALSE(writeContext(req));
}

}  // namespace
}  // namespace ovrin::program
