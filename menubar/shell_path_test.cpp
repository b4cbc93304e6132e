#include "menubar/shell_path.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "testing/temp_dir_testing.h"
#include "tools/devservice/devservice.h"

namespace ovrin::menubar {
namespace {

namespace fs = base::fs;
using namespace std::chrono_literals;

TEST(ShellPath, MarkerLines) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  };
  // Trimming comes before the match: "  OVRIN_PATH=/a  \r\n" gives "/a", and a marker followed
  // only by spaces shrinks to the bare marker and counts as no path.
  const std::vector<Case> cases = {
      {"\nOVRIN_PATH=/a:/b\n", "/a:/b"},
      {"Welcome!\nOVRIN_PATH=/a\n", "/a"},
      {"  OVRIN_PATH=/a  \r\n", "/a"},
      {"OVRIN_PATH=/first\nOVRIN_PATH=/last\n", "/last"},
      {"OVRIN_PATH=/kept\nOVRIN_PATH=\n", "/kept"},
      {"OVRIN_PATH=\n", std::nullopt},
      {"OVRIN_PATH=   \n", std::nullopt},
      {"banner OVRIN_PATH=/x\n", std::nullopt},
      {"", std::nullopt},
      {"OVRIN_PATH=/no/final/newline", "/no/final/newline"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathFromShellOutput(c.out), c.want) << base::Quote(c.out);
}

class FakeShell : public ::testing::Test {
 protected:
  // A shell that checks its arguments and then runs body.
  std::string shell(const std::string& name, const std::string& body) {
    std::string path = tmp_ + "/" + name;
    std::ofstream(tmp_ + "/command") << kShellPathCommand;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "[ \"$1\" = -ilc ] || exit 9\n"
                        << "[ \"$2\" = \"$(cat " << tmp_ << "/command)\" ] || exit 10\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  test::TempDir dir_{"shell-path-test-"};
  const std::string tmp_ = dir_.path;
};

TEST_F(FakeShell, Outcomes) {
  struct Case {
    std::string name, body;
    std::optional<std::string> want;
  };
  // "failing" prints a good marker line but exits with 3, so its path is dropped. In "reads-stdin"
  // the read meets end of file and the script leaves PATH alone, so the test's own PATH comes
  // back.
  const std::vector<Case> cases = {
      // Start-up files that print without a final line feed: the marker still
      // starts its own line because the command begins with one.
      {"chatty", "printf 'Last login: today'\nPATH=/opt/tools/bin:/usr/bin:/bin\nexec /bin/sh -c \"$2\"",
       "/opt/tools/bin:/usr/bin:/bin"},
      {"empty", "printf 'OVRIN_PATH=\\n'", std::nullopt},
      {"failing", "PATH=/x\n/bin/sh -c \"$2\"\nexit 3", std::nullopt},
      {"reads-stdin", "if read line; then echo OVRIN_PATH=/stdin-was-open; fi\nexec /bin/sh -c \"$2\"",
       std::string(getenv("PATH"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellPath(shell(c.name, c.body), 5s), c.want) << c.name;
  }
  EXPECT_EQ(shellPath(tmp_ + "/missing", 5s), std::nullopt);
}

TEST_F(FakeShell, SlowShellIsKilledWithItsGroup) {
  std::string pidFile = tmp_ + "/pid";
  // wait keeps the script alive well past the 300 ms limit, and the background sleep gives it a
  // child whose pid the test can look for afterwards.
  std::string sh = shell("slow", "sleep 30 &\necho $! > " + pidFile + "\nwait\necho OVRIN_PATH=/late");
  auto started = base::Clock::now();
  EXPECT_EQ(shellPath(sh, 300ms), std::nullopt);
  EXPECT_LT(base::Clock::now() - started, 3s);

  auto pid = fs::ReadFile(pidFile);
  ASSERT_TRUE(pid);
  pid_t child = std::atoi(pid->c_str());
  // atoi gives 0 for text that is not a number, and kill with pid 0 would address the test's own
  // process group.
  ASSERT_GT(child, 0);
  // The shell's own child went with it (gone, or a zombie nobody reaped yet).
  auto gone = [&] {
    // Signal 0 delivers nothing and only tests that the pid exists. It also succeeds for a zombie,
    // hence the look at the state letter, which follows the name's closing parenthesis in the stat
    // file.
    if (::kill(child, 0) != 0) return true;
    auto stat = fs::ReadFile("/proc/" + std::to_string(child) + "/stat");
    return !stat || stat->find(") Z") != std::string::npos;
  };
  // Polls for about 2 s (200 × 10 ms), as the child may disappear a little after shellPath
  // returns.
  for (int i = 0; i < 200 && !gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone());
}

TEST_F(FakeShell, UseShellPathSetsPathFromShell) {
  const std::string before = getenv("PATH");
  struct Restore {
    std::string path, shell;
    ~Restore() {
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("SHELL", shell.c_str(), 1);
    }
  } restore{before, base::proc::Getenv("SHELL")};

  ::setenv("SHELL", "", 1);
  useShellPath(2s);
  EXPECT_EQ(getenv("PATH"), before);

  ::setenv("SHELL", shell("empty", "printf '\\nOVRIN_PATH=\\n'").c_str(), 1);
  useShellPath(2s);
  EXPECT_EQ(getenv("PATH"), before);

  ::setenv("SHELL", shell("good", "PATH=/from/shell:/usr/bin:/bin\nexec /bin/sh -c \"$2\"").c_str(), 1);
  ::setenv("PATH", "/given/bin:/usr/bin:/bin", 1);
  useShellPath(2s);
  EXPECT_STREQ(getenv("PATH"), "/from/shell:/usr/bin:/bin:/given/bin");
}

TEST(ShellPath, TheShellsEntriesFirstThenTheInheritedOnesItLacks) {
  struct Case {
    std::string shell, inherited, want;
  };
  const Case cases[] = {
      {"/a:/b", "/x/bin:/b:/y", "/a:/b:/x/bin:/y"},
      {"/a:/b", "/a:/b", "/a:/b"},
      {"/a", "", "/a"},
      {"/a", "::/x::/x:", "/a:/x"},  // no empty entry (the working folder) comes in
      {"/a:/a", "/b:/b", "/a:/a:/b"},
  };
  for (auto& c : cases) EXPECT_EQ(mergePaths(c.shell, c.inherited), c.want) << c.shell << " + " << c.inherited;
}

// Started from a terminal, with a login shell whose start-up files talk to
// that terminal: the shell finds none (its read fails at once instead of
// waiting on the terminal), and the application goes on to show its code.
TEST_F(FakeShell, UnderATerminalTheLoginShellHasNoneToWaitOn) {
  devservice::Service svc;
  ASSERT_TRUE(svc.Start());
  std::string mark = tmp_ + "/mark";
  std::string sh = shell("terminal-bound", "if ( : </dev/tty ) 2>/dev/null; then echo terminal > " + mark +
                                               "; read answer </dev/tty; else echo none > " + mark +
                                               "; fi\nPATH=/from/shell:/usr/bin:/bin\nexec /bin/sh -c \"$2\"");
  // script(1) runs the application with a new pseudo-terminal as its
  // controlling terminal, as a terminal window or tmux would.
  // (script runs the command with its own SHELL, a plain one.)
  base::proc::Spec spec{
      .path = "script",
      .args = {"-qfec", "exec env SHELL='" + sh + "' '" + OVRIN_RUNNER_BIN + "' --headless", "/dev/null"}};
  std::vector<std::string> env;
  for (auto& e : base::proc::Environ()) {
    if (!base::StartsWith(e, "SHELL=") && !base::StartsWith(e, "DISPLAY=")) env.push_back(e);
  }
  for (std::string v : {std::string("SHELL=/bin/sh"), "OVRIN_RUNNER_HOME=" + tmp_ + "/home",
                        "OVRIN_SERVER=" + svc.URL(), "HOME=" + tmp_}) {
    env.push_back(v);
  }
  spec.env = env;
  spec.stdinMode = base::proc::In::Pipe;  // the terminal's keyboard: nobody types
  spec.stdoutMode = base::proc::Out::Pipe;
  spec.stderrMode = base::proc::Out::Tail;
  auto p = base::proc::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().Text();
  std::string out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  char buf[4096];
  while (out.find("to pair this machine, confirm the code") == std::string::npos) {
    ssize_t n = base::proc::ReadFd((*p)->StdoutFd(), buf, sizeof buf, ctx.Done());
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  if (out.find("to pair this machine, confirm the code") == std::string::npos) {
    auto exit = (*p)->Wait(5s);
    (*p)->Drain(5s);
    ADD_FAILURE() << "no code shown: " << out << "\n"
                  << (exit ? exit->Text() : "still running") << "\n"
                  << (*p)->Stderr();
  }
  EXPECT_EQ(base::fs::ReadFile(mark).value_or(""), "none\n") << out;
  (*p)->Stop(10s);
}

}  // namespace
}  // namespace ovrin::menubar
