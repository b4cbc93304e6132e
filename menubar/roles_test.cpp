/*
 * Checks the role dispatch at three depths: in process with roles that record their calls, in a
 * child copy of this test binary that receives real signals, and with the built program. The child
 * copy is entered through main, which looks for --child before GoogleTest sees the arguments, and
 * reports to the parent by lines on its standard output. The program tests read the log from a
 * pipe instead and judge the exit status.
 */
#include "menubar/roles.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "menubar/signals.h"
#include "testing/child_testing.h"
#include "testing/env_testing.h"
#include "testing/lines_testing.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::menubar {
namespace {

namespace proc = base::proc;
using namespace std::chrono_literals;

// What one Dispatch did: the roles run, in order, and the arguments the credential helper got.
// ctxLive tells whether a helper's context was still live when it ran; it stays false for the
// application, which gets no context.
struct Calls {
  std::vector<std::string> roles;
  std::vector<std::string> credentialArgs;
  bool ctxLive = false;
};

// The returned functions write to calls by reference, so calls must outlive them. Both helpers
// return a copy of helperResult; the application ignores it and returns 7, a status RunHelper
// cannot give, as that yields only 0 or 1.
Roles recording(Calls& calls, base::Result<void> helperResult = base::Ok()) {
  return Roles{
      .application =
          [&calls](const std::vector<std::string>&) {
            calls.roles.push_back("application");
            return 7;
          },
      .approve =
          [&calls, helperResult](const base::Context& ctx) {
            calls.roles.push_back("approve");
            calls.ctxLive = !ctx.IsDone();
            return helperResult;
          },
      .gitCredential =
          [&calls, helperResult](const base::Context& ctx, const std::vector<std::string>& args) {
            calls.roles.push_back("git-credential");
            calls.credentialArgs = args;
            calls.ctxLive = !ctx.IsDone();
            return helperResult;
          },
  };
}

TEST(Dispatch, ChoosesTheRoleByTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string role;
    std::vector<std::string> credentialArgs;
    int status;
  };
  // Only an exact first word selects a helper: "Approve-mcp" differs in case and {"",
  // "approve-mcp"} starts with an empty word, so both end in the application with 7. The
  // credential helper loses just the role word: "git-credential store --x" leaves {"store",
  // "--x"}.
  const std::vector<Case> cases = {
      {{}, "application", {}, 7},
      {{"login"}, "application", {}, 7},
      {{"Approve-mcp"}, "application", {}, 7},
      {{"", "approve-mcp"}, "application", {}, 7},
      {{"approve-mcp"}, "approve", {}, 0},
      {{"approve-mcp", "ignored"}, "approve", {}, 0},
      {{"git-credential", "get"}, "git-credential", {"get"}, 0},
      {{"git-credential"}, "git-credential", {}, 0},
      {{"git-credential", "store", "--x"}, "git-credential", {"store", "--x"}, 0},
  };
  for (const auto& c : cases) {
    Calls calls;
    EXPECT_EQ(Dispatch(c.args, recording(calls)), c.status) << base::Join(c.args, " ");
    // A list of exactly one element also shows that no second role ran.
    EXPECT_THAT(calls.roles, ::testing::ElementsAre(c.role)) << base::Join(c.args, " ");
    EXPECT_EQ(calls.credentialArgs, c.credentialArgs) << base::Join(c.args, " ");
    if (c.role != "application") {
      EXPECT_TRUE(calls.ctxLive);
    }
  }
}

TEST(Dispatch, AHelperErrorIsOneLogLineAndStatusOne) {
  std::vector<std::string> lines;
  auto old = base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  for (const char* role : {"approve-mcp", "git-credential"}) {
    lines.clear();
    Calls calls;
    EXPECT_EQ(Dispatch({role, "get"}, recording(calls, base::Fail("OVRIN_TASK_TOKEN is not set"))), 1) << role;
    EXPECT_THAT(lines, ::testing::ElementsAre("OVRIN_TASK_TOKEN is not set")) << role;
  }
  // The sink is still installed, so a line logged for a successful helper would show up here.
  lines.clear();
  Calls calls;
  EXPECT_EQ(Dispatch({"approve-mcp"}, recording(calls)), 0);
  EXPECT_TRUE(lines.empty());
  // The sink refers to the local lines, so it has to be replaced before the test returns.
  base::SetLogSink(old);
}

// ---- the signal watch, in a child process of its own

// A helper role that waits for its context to end and says so.
int childHelper(bool fail) {
  // From here on an early signal stays pending until the watcher takes it, instead of killing the
  // child.
  BlockInterrupts();
  return RunHelper([fail](const base::Context& ctx) -> base::Result<void> {
    // Printed with the watch already running; the parent sends its signal only after reading it.
    // Standard output is a pipe here and so is buffered, hence the flush.
    std::printf("ready\n");
    std::fflush(stdout);
    bool ended = ctx.Done().Wait(10s);
    std::printf("%s\n", ended ? "cancelled" : "timed out");
    std::fflush(stdout);
    if (fail) return base::Fail("stopped: " + ctx.Err()->Text());
    return base::Ok();
  });
}

TEST(Interrupts, SignalsCancelTheHelperContext) {
  struct Case {
    int sig;
    bool fail;
    int status;
  };
  // SIGTERM goes with a helper that succeeds and SIGINT with one that fails, so the statuses 0 and
  // 1 must come from the helper's result.
  for (const auto& c : std::vector<Case>{{SIGTERM, false, 0}, {SIGINT, true, 1}}) {
    auto started = test::StartSelf({.args = {"--child", c.fail ? "helper-fail" : "helper"},
                                    .stdoutMode = proc::Out::Pipe,
                                    .stderrMode = proc::Out::Capture});
    ASSERT_TRUE(started) << started.error().Text();
    auto& p = *started;
    test::LineReader out(p->StdoutFd());
    ASSERT_EQ(out.Next(), "ready");
    ASSERT_EQ(::kill(p->Pid(), c.sig), 0);
    EXPECT_EQ(out.Next(), "cancelled") << c.sig;
    auto exit = p->Wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, c.status) << exit->Text();
    // Zero here means the child ended by returning from main and was not killed by the signal.
    EXPECT_EQ(exit->signal, 0);
    p->Drain(5s);
    auto lines = base::Split(std::string(base::TrimSpace(p->Stderr())), '\n');
    if (c.fail) {
      ASSERT_EQ(lines.size(), 1u) << p->Stderr();
      // Only the end of the line is compared, which leaves open what the log puts before the
      // message. "context canceled" is the text of ctx.Err(), not the child's own "cancelled"
      // line.
      EXPECT_TRUE(base::EndsWith(lines[0], " stopped: context canceled")) << lines[0];
    } else {
      EXPECT_EQ(p->Stderr(), "");
    }
  }
}

// ---- the real program

// The program with its standard error (the log) on a pipe.
proc::Spec program(std::vector<std::string> args, std::vector<std::string> env) {
  proc::Spec sh;
  sh.path = "/bin/sh";
  // The "sh" after the script becomes $0, so "$@" is the program and its arguments, each still one
  // word. exec replaces the shell, so a signal sent to the process's Pid reaches the program
  // itself.
  sh.args = {"-c", "exec \"$@\" 2>&1", "sh", OVRIN_RUNNER_BIN};
  sh.args.insert(sh.args.end(), args.begin(), args.end());
  sh.env = test::EnvironWith(env);
  sh.stdoutMode = proc::Out::Pipe;
  return sh;
}

TEST(Program, ApplicationRoleStartsAndEndsOnTerm) {
  test::TempDir tmp("menubar-test-");
  // The folder is only named here; the IsDir check below shows that the program makes it.
  const std::string home = tmp / "home";

  auto p = proc::Process::Start(program({"login"}, {"OVRIN_RUNNER_HOME=" + home, "SHELL="}));
  ASSERT_TRUE(p) << p.error().Text();
  // Waiting for the first log line makes sure the SIGTERM below meets a started application. A
  // pipe that closes early gives an empty string, which the checks reject.
  std::string line = test::LineReader((*p)->StdoutFd()).Next().value_or("");
  EXPECT_THAT(line, ::testing::HasSubstr(" Ovrin Runner "));
  EXPECT_THAT(line, ::testing::EndsWith(" started; configuration in " + home));
  EXPECT_TRUE(base::fs::IsDir(home));
  ASSERT_EQ(::kill((*p)->Pid(), SIGTERM), 0);
  auto exit = (*p)->Wait(10s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Ok()) << exit->Text();

  // A home that cannot be made: one log line and status 1.
  ASSERT_TRUE(base::fs::WriteFile(tmp / "file", "x"));
  // A regular file stands where the parent folder should be, so making the home fails whatever
  // rights the test runs with.
  auto spec = program({}, {"OVRIN_RUNNER_HOME=" + tmp / "file/home", "SHELL="});
  spec.stdoutMode = proc::Out::Capture;
  auto bad = proc::Run(base::Context::Background(), spec, 10s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit.code, 1);
  auto lines = base::Split(std::string(base::TrimSpace(bad->out)), '\n');
  ASSERT_EQ(lines.size(), 1u) << bad->out;
  EXPECT_THAT(lines[0], ::testing::EndsWith(" mkdir " + tmp.path + "/file: not a directory"));
}

}  // namespace
}  // namespace ovrin::menubar

int main(int argc, char** argv) {
  // A child must return from here without running the tests, or it would start children of its
  // own.
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
    if (std::strcmp(argv[2], "helper") == 0) return ovrin::menubar::childHelper(false);
    if (std::strcmp(argv[2], "helper-fail") == 0) return ovrin::menubar::childHelper(true);
    return 64;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
