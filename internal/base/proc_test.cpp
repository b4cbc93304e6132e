/*
 * Exercises the process functions against real programs, mostly short /bin/sh scripts. Scripts
 * report through files in a temporary folder: a shell writes its pid or a mark, the test polls for
 * that line, and only then cancels, signals or ends the group. This order makes sure that traps
 * are set and grandchildren exist before the event under test. Afterwards the tests check the
 * error or exit, how much time went by, and whether the pids have gone.
 */
#include "internal/base/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/platform.h"
#include "internal/base/text.h"
#include "testing/emulated_testing.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::base::proc {
namespace {

using namespace std::chrono_literals;

// The script travels as one argument, so the shell does all its parsing. Both output streams stay
// at Out::Null, so a test that reads output has to set the mode itself.
Spec shell(const std::string& script) {
  Spec s;
  s.path = "/bin/sh";
  s.args = {"-c", script};
  return s;
}

std::string errorText(const Result<Output>& r) { return r ? "" : r.error().Text(); }

// Gone, or a zombie that nobody reaped yet.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid can be signalled. A zombie still
  // passes that test, which is why the process state is looked up next; a stat file that cannot be
  // read counts as gone too.
  if (::kill(pid, 0) != 0) return true;
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z") != std::string::npos;
}

bool goneSoon(pid_t pid) {
  // Sleeps at most 300 times 10 ms, about 3 seconds, because a killed process takes a moment to
  // disappear. The last check decides the result.
  for (int i = 0; i < 300 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
  return gone(pid);
}

class ProcTest : public ::testing::Test {
 protected:
  // Waits until the file holds n lines and returns them.
  std::vector<std::string> lines(const std::string& path, size_t n) {
    // Gives up after about 5 seconds (500 times 10 ms) and returns an empty list, which callers
    // notice by its size.
    for (int i = 0; i < 500; ++i) {
      auto text = fs::ReadFile(path);
      if (text) {
        auto parts = Split(std::string(TrimSpace(*text)), '\n');
        // Trimming keeps the final newline from counting as a further line. The check on the first
        // part stops a file that was created but not yet written from passing as one line. The
        // result may hold more than n lines.
        if (parts.size() >= n && !parts[0].empty()) return parts;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  test::TempDir dir_{"proc-test-"};
  const std::string tmp_ = dir_.path;
};

// Cancelling must reach the whole group: the shell and the sleep it put in the background. The pid
// file gets the grandchild's pid first and the shell's second, so two lines mean that both exist
// when cancel runs.
TEST_F(ProcTest, CancelKillsTheChildWithItsGrandchild) {
  const std::string pids = tmp_ + "/pids";
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    auto got = lines(pids, 2);
    EXPECT_EQ(got.size(), 2u);
    cancel();
  });
  auto started = Clock::now();
  auto out = proc::Run(ctx, shell("sleep 30 & echo $! > " + pids + "; echo $$ >> " + pids + "; wait"), 60s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), Canceled())) << errorText(out);
  // The child would sleep for 30 seconds and the limit is 60, so ending within 10 shows that the
  // cancellation did it.
  EXPECT_LT(Clock::now() - started, 10s);
  canceller.join();
  auto got = lines(pids, 2);
  ASSERT_EQ(got.size(), 2u);
  for (auto& p : got) EXPECT_TRUE(goneSoon(std::atoi(p.c_str()))) << p;

  // The same through a started process and its context watch.
  auto p = Process::Start(shell("sleep 30 & echo $! > " + pids + "2; wait"));
  ASSERT_TRUE(p);
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // Held in a variable so that the registration is still alive when cancel2 runs.
  auto watch = (*p)->SignalOnDone(ctx2);
  auto grandchild = lines(pids + "2", 1);
  ASSERT_EQ(grandchild.size(), 1u);
  cancel2();
  auto exit = (*p)->Wait(10s);
  ASSERT_TRUE(exit);
  // SignalOnDone sends SIGKILL by default, with no SIGTERM before it, unlike the cancelled Run
  // above.
  EXPECT_EQ(exit->Text(), "signal: killed");
  EXPECT_TRUE(goneSoon(std::atoi(grandchild[0].c_str())));
}

// A child asked to end gets its grace (git removes its locks then); one
// that ignores the request is killed once the grace has passed.
TEST_F(ProcTest, RunEndsAChildGently) {
  const std::string mark = tmp_ + "/ended";
  // Both scripts write "up" only after their trap is set. The loop sleeps in steps of 10 ms
  // because a shell runs a trap between commands, so a long sleep could use up the grace.
  struct Case {
    std::string script;
    bool cleaned;
  } cases[] = {
      {"trap 'echo clean > " + mark + "; exit 3' TERM; echo up > " + mark + "; while :; do sleep 0.01; done", true},
      {"trap '' TERM; echo up > " + mark + "; while :; do sleep 0.01; done", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.script);
    (void)fs::RemoveAll(mark);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([&, cancel = cancel] {
      // A SIGTERM that came before the trap was set would end the shell by default and leave no
      // "clean" mark, so the cancellation waits for "up".
      EXPECT_EQ(lines(mark, 1), std::vector<std::string>{"up"});
      cancel();
    });
    Spec s = shell(c.script);
    // Much shorter than the default of 3 seconds, as the second script always uses up its whole
    // grace.
    s.grace = 200ms;
    auto out = proc::Run(ctx, s, 60s);
    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), Canceled())) << errorText(out);
    canceller.join();
    auto text = fs::ReadFile(mark);
    ASSERT_TRUE(text);
    // The handler overwrites the mark, so "clean" proves that it ran to its write; "up" left in
    // place means the child was killed without cleaning.
    EXPECT_EQ(*text, c.cleaned ? "clean\n" : "up\n");
  }
}

// A group counts as live while a member runs; one that exited and that
// nobody reaped (an orphan, where the system does not reap them) does not.
TEST_F(ProcTest, GroupLiveIgnoresMembersNobodyReaped) {
  const std::string pid = tmp_ + "/pid";
  // The shell exits at once and leaves the sleep behind as the only running member of its group.
  auto p = Process::Start(shell("sleep 30 & echo $! > " + pid + "; exit 0"));
  ASSERT_TRUE(p) << p.error().Text();
  auto member = lines(pid, 1);
  ASSERT_EQ(member.size(), 1u);
  ASSERT_TRUE((*p)->Wait(10s));
  // The child leads its own group by default, so its pid is also the group's id and still names
  // the group after the leader was reaped.
  EXPECT_TRUE(platform::GroupLive((*p)->Pid()));
  ::kill(std::atoi(member[0].c_str()), SIGKILL);
  // goneSoon accepts a zombie, so the next check also covers a member that is dead but still
  // listed.
  ASSERT_TRUE(goneSoon(std::atoi(member[0].c_str())));
  EXPECT_FALSE(platform::GroupLive((*p)->Pid()));
}

// What a child leaves in its group is asked to end before it is killed,
// whether the child itself still runs or not.
TEST_F(ProcTest, EndGroupAsksWhatIsLeftBeforeKillingIt) {
  const std::string mark = tmp_ + "/ended", pid = tmp_ + "/pid";
  const std::string loop = "echo up > " + mark + "; while :; do sleep 0.01; done";
  // In the first two cases the leader exits and a background subshell stays in the group; in the
  // third the leader itself is the process that has to be killed.
  struct Case {
    const char* name;
    std::string script;
    const char* ended;  // what the mark says afterwards
  } cases[] = {
      {"member cleans up after its leader went",
       "(trap 'echo clean > " + mark + "; exit 0' TERM; " + loop + ") & echo $! > " + pid + "; exit 0", "clean\n"},
      {"member ignores the request", "(trap '' TERM; " + loop + ") & echo $! > " + pid + "; exit 0", "up\n"},
      {"leader itself ignores the request", "trap '' TERM; echo $$ > " + pid + "; " + loop, "up\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(mark);
    (void)fs::RemoveAll(pid);
    auto p = Process::Start(shell(c.script));
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_EQ(lines(mark, 1), std::vector<std::string>{"up"});
    // Polled separately from the mark: in the first two cases the outer shell writes the pid while
    // the subshell writes "up", and either may come first.
    auto member = lines(pid, 1);
    ASSERT_EQ(member.size(), 1u);
    (*p)->EndGroup(500ms);
    EXPECT_TRUE(goneSoon(std::atoi(member[0].c_str())));
    EXPECT_EQ(fs::ReadFile(mark).value_or(""), c.ended);
  }
}

TEST_F(ProcTest, OutputsAndExits) {
  struct Case {
    std::string script;
    std::string out, err, exit;
  };
  // An empty exit text stands for a clean exit, and the Ok() check below relies on that.
  const std::vector<Case> cases = {
      {"printf out; printf err >&2", "out", "err", ""},
      {"echo bye; exit 3", "bye\n", "", "exit status 3"},
      {"kill -9 $$", "", "", "signal: killed"},
      {"kill -TERM $$", "", "", "signal: terminated"},
  };
  for (const auto& c : cases) {
    Spec s = shell(c.script);
    s.stdoutMode = Out::Capture;
    s.stderrMode = Out::Capture;
    auto out = proc::Run(Context::Background(), s, 10s);
    ASSERT_TRUE(out) << errorText(out);
    EXPECT_EQ(out->out, c.out) << c.script;
    EXPECT_EQ(out->err, c.err) << c.script;
    EXPECT_EQ(out->exit.Text(), c.exit) << c.script;
    EXPECT_EQ(out->exit.Ok(), c.exit.empty()) << c.script;
  }
  // Standard error asked for as a pipe is discarded, never a broken pipe.
  Spec noisy = shell("i=0; while [ $i -lt 100 ]; do echo complaint >&2; i=$((i+1)); done; echo alive");
  noisy.stdoutMode = Out::Capture;
  noisy.stderrMode = Out::Pipe;
  auto survived = proc::Run(Context::Background(), noisy, 10s);
  ASSERT_TRUE(survived);
  // The script prints "alive" only after 100 complaints, so a shell ended by SIGPIPE on the way
  // would fail both checks.
  EXPECT_TRUE(survived->exit.Ok()) << survived->exit.Text();
  EXPECT_EQ(survived->out, "alive\n");

  EXPECT_EQ((Exit{3, 0}).Text(), "exit status 3");
  EXPECT_EQ((Exit{0, SIGKILL}).Text(), "signal: killed");

  // Working folder and environment.
  Spec s = shell("pwd; echo \"$GREETING\"; echo \"${HOME:-none}\"");
  s.dir = tmp_;
  // The list replaces the environment instead of adding to it, so HOME is unset in the child and
  // the script prints "none".
  s.env = std::vector<std::string>{"GREETING=hello there"};
  s.stdoutMode = Out::Capture;
  auto out = proc::Run(Context::Background(), s, 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, tmp_ + "\nhello there\nnone\n");
}

TEST_F(ProcTest, CaptureLimitTailAndStdinText) {
  // 10,000 numbered bytes to both streams; stdout capped at 100, stderr tailed.
  std::string script = "i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i; printf '%09d\\n' $i >&2; i=$((i+1)); done";
  Spec s = shell(script);
  s.stdoutMode = Out::Capture;
  // Each line is 10 bytes, so the cap keeps the first ten lines, numbers 0 to 9. The script must
  // still run to its end, which needs the reader to go on emptying the pipe beyond the cap.
  s.captureLimit = 100;
  s.stderrMode = Out::Tail;
  auto out = proc::Run(Context::Background(), s, 30s);
  ASSERT_TRUE(out) << errorText(out);
  EXPECT_TRUE(out->exit.Ok());
  std::string all;
  for (int i = 0; i < 1000; ++i) all += fmt::format("{:09d}\n", i);
  EXPECT_EQ(out->out, all.substr(0, 100));
  EXPECT_TRUE(out->outCut);
  // 4000 is the default tailLimit: the last 400 lines, numbers 600 to 999.
  EXPECT_EQ(out->err, all.substr(all.size() - 4000));

  // A megabyte through standard input comes back whole; no stdin reads nothing.
  std::string big;
  // 100,000 lines of 10 bytes make 1,000,000 bytes, more than a pipe normally holds. Input must be
  // fed while output is being read, or cat and the runner would block on each other.
  for (int i = 0; i < 100000; ++i) big += fmt::format("{:09d}\n", i);
  Spec cat;
  cat.path = "cat";
  cat.stdinMode = In::Text;
  cat.stdinText = big;
  cat.stdoutMode = Out::Capture;
  auto echoed = proc::Run(Context::Background(), cat, 30s);
  ASSERT_TRUE(echoed) << errorText(echoed);
  EXPECT_EQ(echoed->out.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both texts.
  EXPECT_TRUE(echoed->out == big);
  EXPECT_FALSE(echoed->outCut);
  // stdinText is still set, but with In::Null it is not used and cat sees end of file at once.
  cat.stdinMode = In::Null;
  auto nothing = proc::Run(Context::Background(), cat, 10s);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->out, "");
}

TEST_F(ProcTest, WaitTimeoutAndRunTimeLimit) {
  auto p = Process::Start(shell("sleep 30"));
  ASSERT_TRUE(p);
  // A wait that times out leaves the child running, so the same process can be signalled and
  // waited for again below.
  EXPECT_FALSE((*p)->Wait(20ms));
  EXPECT_FALSE((*p)->Exited().IsClosed());
  (*p)->SignalGroup(SIGKILL);
  auto exit = (*p)->Wait(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_TRUE((*p)->Exited().IsClosed());

  auto started = Clock::now();
  auto out = proc::Run(Context::Background(), shell("sleep 30"), 50ms);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), DeadlineExceeded())) << errorText(out);
  EXPECT_LT(Clock::now() - started, 10s);

  // Output held open by a grandchild is read for the drain time only.
  Spec s = shell("sleep 30 & echo hi");
  // The background sleep inherits standard output, so the pipe has no end of file when the shell
  // exits and Drain has to run into its timeout.
  s.stdoutMode = Out::Capture;
  auto held = Process::Start(s);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->Wait(10s));
  started = Clock::now();
  EXPECT_FALSE((*held)->Drain(100ms));
  EXPECT_LT(Clock::now() - started, 5s);
  // What was read before the cut is kept.
  EXPECT_EQ((*held)->Stdout(), "hi\n");
  (*held)->SignalGroup(SIGKILL);
}

TEST_F(ProcTest, StartFailures) {
  EXPECT_EQ(LookPath("no-such-program-xq").error().Text(),
            "exec: \"no-such-program-xq\": executable file not found in $PATH");
  Spec missing;
  missing.path = "no-such-program-xq";
  // A name without a slash is looked up on PATH first, so Start reports the same error as
  // LookPath.
  auto p = Process::Start(missing);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "exec: \"no-such-program-xq\": executable file not found in $PATH");

  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ((*sh)[0], '/');
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  // Holds only while this test is linked into a program named base_test.
  EXPECT_THAT(*self, ::testing::EndsWith("/base_test"));

  // Leaves the test here under emulation; the lookup checks above have already run.
  if (test::Emulated()) GTEST_SKIP() << test::kEmulatedSpawn;
  // A path with a slash skips the PATH lookup, so the failure comes from starting the program and
  // reads "fork/exec".
  missing.path = tmp_ + "/none";
  p = Process::Start(missing);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "fork/exec " + tmp_ + "/none: no such file or directory");

  // The program itself is fine, so the error must name the folder and the chdir step.
  Spec badDir = shell("true");
  badDir.dir = tmp_ + "/nowhere";
  p = Process::Start(badDir);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "chdir " + tmp_ + "/nowhere: no such file or directory");
}

TEST_F(ProcTest, NoDescriptorLeaksIntoTheChild) {
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  // 0 to 2 are the standard streams, which the child has anyway; only a higher number can show a
  // leak.
  ASSERT_GE(leaky, 3);
  // The shell expands $$ to its own pid, so the listing shows the descriptors of the process that
  // Start created.
  Spec s = shell("ls /proc/$$/fd");
  s.stdoutMode = Out::Capture;
  s.stderrMode = Out::Tail;
  auto out = proc::Run(Context::Background(), s, 10s);
  ::close(leaky);
  ASSERT_TRUE(out) << errorText(out);
  EXPECT_EQ(Split(std::string(TrimSpace(out->out)), '\n'), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(ProcTest, PipesAndStoppableReads) {
  // After its answer the shell sleeps with standard output still open, so the second read below
  // finds neither data nor end of file.
  Spec s = shell("read line; echo \"got $line\"; sleep 30");
  s.stdinMode = In::Pipe;
  s.stdoutMode = Out::Pipe;
  auto p = Process::Start(s);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WriteAll((*p)->StdinFd(), "ping\n"));
  char buf[64];
  Signal stop;
  ssize_t n = ReadFd((*p)->StdoutFd(), buf, sizeof buf, stop);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), "got ping\n");

  // Nothing more comes: a read ends when its stop signal closes.
  std::jthread stopper([stop] {
    // Copies of a Signal share one state, so closing the captured copy ends the read that was
    // given stop.
    std::this_thread::sleep_for(20ms);
    stop.Close();
  });
  EXPECT_EQ(ReadFd((*p)->StdoutFd(), buf, sizeof buf, stop), -1);
  // Destroying the process kills its group and joins its threads.
  pid_t pid = (*p)->Pid();
  // Resets the owned pointer inside the Result. The pid was copied beforehand because the object
  // is gone afterwards.
  p->reset();
  EXPECT_TRUE(goneSoon(pid));
}

TEST(Env, GetenvAndEnviron) {
  ::setenv("OVRIN_PROC_TEST", "v=1", 1);
  // The value contains "=" itself, so only the first one in an entry separates name and value.
  EXPECT_EQ(Getenv("OVRIN_PROC_TEST"), "v=1");
  EXPECT_EQ(Getenv("OVRIN_PROC_TEST_UNSET"), "");
  EXPECT_THAT(Environ(), ::testing::Contains("OVRIN_PROC_TEST=v=1"));
  ::unsetenv("OVRIN_PROC_TEST");
}

}  // namespace
}  // namespace ovrin::base::proc
