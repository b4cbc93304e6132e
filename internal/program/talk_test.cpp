/*
 * Runs talk against real child processes, mostly a fake agent replaying scripted steps, and checks
 * the lines handed over, the error returned and the processes left behind. The fixture writes the
 * steps to a file, names that file in the agent's environment and records each line; tests change
 * the hooks before they call talk. Since talk joins its threads and ends the process group before
 * it returns, results can be read right after it.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/program/fake_agent_testing.h"
#include "internal/program/internal.h"
#include "testing/emulated_testing.h"

namespace ovrin::program {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using testing::json;

class TalkTest : public ::testing::Test {
 protected:
  // Serves as grace, drain and exit wait alike. Steps that sleep for 60000 ms are far longer, so
  // those agents end because the driver ends them, not by themselves.
  static constexpr base::Duration kWait = 300ms;

  // A conversation with the fake agent replaying steps, in the temporary folder.
  conversation with(const std::vector<json>& steps) {
    conversation c;
    c.req.Binary = testing::fakeAgent();
    c.req.Dir = dir_.path;
    c.req.Env = {"FAKEAGENT_SCRIPT=" + testing::writeScript(dir_ / "script.jsonl", steps)};
    c.req.Timings = {.grace = kWait, .drain = kWait, .exitWait = kWait};
    // The line is a view into the reader's buffer, valid only during the call, so it is copied. It
    // still carries its line feed, which is why the end mark is "done\n".
    c.onLine = [this](std::string_view line, const Send&) {
      base::MutexLock l(mu_);
      lines_.emplace_back(line);
      return line == "done\n";
    };
    return c;
  }
  std::vector<std::string> lines() {
    base::MutexLock l(mu_);
    return lines_;
  }

  TempDir dir_;
  base::Mutex mu_;
  std::vector<std::string> lines_ OVRIN_GUARDED_BY(mu_);
};

TEST_F(TalkTest, FinishedConversationLeavesNoProcessBehind) {
  // After "done" the agent sleeps on, with a child of its own. The driver closes the input, waits
  // out the exit wait and then ends the group, which has to take both.
  auto c = with({
      {{"grandchild", "child.pid"}},
      {{"expect", {{"method", "hello"}}}},
      {{"print", {{"reply", "{{env:GREETING}} from {{cwd}}"}}}},
      {{"print", "done"}},
      {{"sleep_ms", 60000}},
  });
  c.req.Env.push_back("GREETING=first");
  c.extraEnv = {"GREETING=hi \"you\""};  // after the request's own, so it wins
  c.start = [](const Send& send) { send(json{{"method", "hello"}, {"id", 1}}); };

  auto err = talk(base::Context::Background(), "Agent", c);
  EXPECT_FALSE(err) << err->Text();
  // The value comes from extraEnv, and its quotes must reach the agent unchanged.
  json reply = {{"reply", "hi \"you\" from " + dir_.path}};
  EXPECT_EQ(lines(), (std::vector<std::string>{reply.dump() + "\n", "done\n"}));
  pid_t child = testing::pidIn(dir_ / "child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::gone(child)) << "the agent's child survived the run";
}

TEST_F(TalkTest, AgentThatEndsEarly) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    std::string err;
    std::vector<std::string> lines;
  };
  // The reason is the trimmed error output, or failing that an unsuccessful exit status; a clean
  // exit leaves nothing after the colon. The agent that closes its output but runs on has no
  // status either, because the exit is taken before the group is ended. In the last case the child
  // keeps the output open, and the drain time ends the reading.
  std::vector<Case> cases = {
      {"error output wins",
       {{{"stderr", "  first\n"}}, {{"stderr", "it broke\n\n"}}, {{"exit", 3}}},
       "Agent stopped early: first\nit broke",
       {}},
      {"exit status without error output",
       {{{"print", "half"}}, {{"exit", 3}}},
       "Agent stopped early: exit status 3",
       {"half\n"}},
      {"clean exit, nothing to say", {{{"print", "half"}}}, "Agent stopped early: ", {"half\n"}},
      {"last line without a line feed", {{{"write", "no feed"}}, {{"exit", 0}}}, "Agent stopped early: ", {"no feed"}},
      {"output closed, agent runs on", {{{"close_stdout", true}}, {{"sleep_ms", 60000}}}, "Agent stopped early: ", {}},
      {"a child holds the output after the exit",
       {{{"grandchild", "child.pid"}}, {{"print", "half"}}, {{"exit", 4}}},
       "Agent stopped early: exit status 4",
       {"half\n"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      base::MutexLock l(mu_);
      // All cases share one fixture, so lines of the previous case must go.
      lines_.clear();
    }
    auto err = talk(base::Context::Background(), "Agent", with(tc.steps));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), tc.err);
    EXPECT_EQ(lines(), tc.lines);
  }
  // Only the last case starts a child, so one check after the loop is enough.
  EXPECT_TRUE(testing::gone(testing::pidIn(dir_ / "child.pid")));
}

TEST_F(TalkTest, SlowHandlerGetsAllTheAgentWroteBeforeItWent) {
  auto c = with({{{"print", "one"}}, {{"print", "two"}}, {{"print", "done"}}});
  c.onLine = [this](std::string_view line, const Send&) {
    bool first;
    {
      base::MutexLock l(mu_);
      first = lines_.empty();
    }
    // Sleeps 900 ms against a drain time of 300 ms, so the driver gives up waiting for more output
    // while later lines are still to be handed over. They must arrive all the same.
    if (first) std::this_thread::sleep_for(3 * kWait);
    base::MutexLock l(mu_);
    lines_.emplace_back(line);
    return line == "done\n";
  };
  auto err = talk(base::Context::Background(), "Agent", c);
  EXPECT_FALSE(err) << err->Text();
  EXPECT_EQ(lines(), (std::vector<std::string>{"one\n", "two\n", "done\n"}));
}

TEST_F(TalkTest, StartFailureIsReturned) {
  if (test::Emulated()) GTEST_SKIP() << test::kEmulatedSpawn;
  conversation c;
  // No process comes into being, so the error comes from the start itself and has to name the
  // binary.
  c.req.Binary = dir_ / "missing-agent";
  auto err = talk(base::Context::Background(), "Agent", c);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("missing-agent"), std::string::npos) << err->Text();
}

TEST_F(TalkTest, CancelSendsTheStopMessageOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The stop message satisfies the expect step, then the agent reads on until its input is closed,
  // which happens once the grace is over. Whatever followed the message would land in rest.txt, so
  // empty brackets prove that nothing did.
  auto c = with({
      {{"print", "ready"}},
      {{"expect", {{"method", "stop"}}}},
      {{"print", "stopping"}},
      {{"read_stdin_to_eof", true}},
      {{"write_file", {{"path", "rest.txt"}, {"content", "[{{stdin}}]"}}}},
  });
  // Cancels from inside the handler and returns false: the driver notices the context on its next
  // turn, before it takes another line.
  c.onLine = [&, cancel = cancel](std::string_view line, const Send&) {
    base::MutexLock l(mu_);
    lines_.emplace_back(line);
    if (line == "ready\n") cancel();
    return false;
  };
  std::atomic<int> stops = 0;
  c.stop = [&]() -> std::optional<json> {
    ++stops;
    return json{{"method", "stop"}};
  };
  auto err = talk(ctx, "Agent", c);
  ASSERT_TRUE(err);
  // A context that has ended decides the error, ahead of any "stopped early" text.
  EXPECT_TRUE(base::Is(*err, base::Canceled())) << err->Text();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"ready\n", "stopping\n"}));
  EXPECT_EQ(testing::readText(dir_ / "rest.txt"), "[]") << "more than one stop message";
}

TEST_F(TalkTest, AgentIgnoringTheStopIsKilledWithItsGroup) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    bool stopMessage;
  };
  std::vector<Case> cases = {
      {"reads nothing, ignores SIGINT",
       {{{"sigint", "ignore"}}, {{"grandchild", "child.pid"}}, {{"print", "ready"}}, {{"sleep_ms", 60000}}},
       true},
      {"writes nothing, never exits, no stop message",
       {{{"grandchild", "child.pid"}}, {{"print", "ready"}}, {{"sleep_ms", 60000}}},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto c = with(tc.steps);
    c.onLine = [cancel = cancel](std::string_view line, const Send&) {
      if (line == "ready\n") cancel();
      return false;
    };
    // The message is sent by a thread of its own, which waits once the pipe is full. Closing the
    // input abandons that wait, so the thread can be joined although the agent never reads.
    if (tc.stopMessage) {
      // Large enough to fill the pipe: the write must not hold up the driver.
      c.stop = [] { return std::optional<json>(json{{"method", "stop"}, {"pad", std::string(1 << 20, 'p')}}); };
    }
    auto err = talk(ctx, "Agent", c);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, base::Canceled())) << err->Text();
    pid_t child = testing::pidIn(dir_ / "child.pid");
    // Without a real process ID the check below would say nothing.
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testing::gone(child));
  }
}

// A child the agent left running (a git, a server it started) is asked to
// end before the group is killed, so that it can clean up.
TEST_F(TalkTest, ChildLeftBehindIsAskedToEndFirst) {
  const std::string mark = dir_ / "mark";
  auto c = with({});
  c.req.Binary = "/bin/sh";
  // The child sets its trap before it writes "up", and the shell waits for that mark before it
  // prints "done", so the signal cannot come too early. The child's streams are redirected so that
  // it holds none of the pipes. The shell becomes cat, which exits when its input closes, leaving
  // only the child to be ended.
  c.args = {"-c", "(trap 'echo clean > " + mark + "; exit 0' TERM; echo up > " + mark +
                      "; while :; do sleep 0.01; done) </dev/null >/dev/null 2>&1 &\n"
                      "while [ ! -s " +
                      mark + " ]; do sleep 0.01; done; echo done; exec cat >/dev/null"};
  auto err = talk(base::Context::Background(), "Agent", c);
  EXPECT_FALSE(err) << err->Text();
  // A child killed outright would have left "up" in the file.
  EXPECT_EQ(testing::readText(mark), "clean\n");
}

TEST_F(TalkTest, DeadlineWhileTheAgentIsSilent) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  // With no line ever arriving, only the wait on the context can wake the driver.
  auto err = talk(ctx, "Agent", with({{{"sleep_ms", 60000}}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::DeadlineExceeded())) << err->Text();
}

TEST_F(TalkTest, LongLinesArriveWhole) {
  const size_t size = 50 * 1024 * 1024;
  auto c = with({
      {{"long_line", size}, {"prefix", "<"}, {"suffix", ">"}},
      {{"print", "done"}},
  });
  std::vector<size_t> sizes;
  bool shape = false;
  c.onLine = [&](std::string_view line, const Send&) {
    sizes.push_back(line.size());
    // The closing mark is second to last, before the line feed. The size test keeps "done" from
    // overwriting the result.
    if (line.size() > size) shape = line.front() == '<' && line[line.size() - 2] == '>' && line.back() == '\n';
    return line == "done\n";
  };
  auto err = talk(base::Context::Background(), "Agent", c);
  EXPECT_FALSE(err);
  // The long line gains a prefix, a suffix and a line feed, so 52428800 becomes 52428803; "done"
  // with its line feed is 5.
  EXPECT_EQ(sizes, (std::vector<size_t>{size + 3, 5}));
  EXPECT_TRUE(shape);
}

TEST_F(TalkTest, SendFromManyThreadsNeverInterleaves) {
  const int n = 200;
  std::vector<json> steps;
  // One step per message: four threads send 50 each. A line broken by another would not parse as a
  // note, and the script could not reach "done".
  for (int i = 0; i < n; ++i) steps.push_back({{"expect", {{"kind", "note"}}}});
  steps.push_back({{"print", "done"}});
  auto c = with(steps);
  // The threads borrow send and are joined when the vector goes, before this hook returns.
  c.start = [&](const Send& send) {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        // The padding makes each line larger than the 4096 bytes Linux writes to a pipe in one
        // piece, so whole lines depend on the lock held in input::write.
        for (int i = 0; i < n / 4; ++i) send(json{{"kind", "note"}, {"from", t}, {"pad", std::string(5000, 'x')}});
      });
    }
    send(json{{"bad", std::string("\xff\xfe")}});  // not encodable: dropped, not sent half
  };
  auto err = talk(base::Context::Background(), "Agent", c);
  EXPECT_FALSE(err) << err->Text();
}

}  // namespace
}  // namespace ovrin::program
