// The api client against the development service, endpoint by endpoint: the
// service refuses and records anything that is not the protocol, so every
// case ends by checking that no violation was recorded.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "tools/devservice/devservice.h"

namespace ovrin::devservice {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Each test runs against a service of its own, started in SetUp. TearDown fails the test when the
// service recorded a violation, so a test that provokes one on purpose must check it and clear the
// record itself.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.Start()); }
  void TearDown() override { EXPECT_TRUE(svc.Violations().empty()) << nlohmann::json(svc.Violations()).dump(2); }

  // A paired client with one claimed task.
  std::pair<api::Client, api::Task> claimed(api::Task t = {}) {
    api::Client c(svc.URL(), svc.AddMachine("mac"));
    // The task goes to the last machine in the list, the one added on the line before, so a second
    // call within one test does not queue for the first call's machine.
    svc.Enqueue(svc.Machines().back().token, std::move(t));
    auto task = c.Claim(ctx);
    // EXPECT rather than ASSERT: gtest's fatal checks return without a value and do not compile in
    // a function that returns one. After a failure the caller gets a default Task instead of a
    // dereferenced empty result.
    EXPECT_TRUE(task && *task);
    return {c, task && *task ? **task : api::Task{}};
  }

  Service svc;
  Context ctx = Context::Background();
};

TEST_F(ClientTest, PairingThroughConfirmAndDecline) {
  api::Client anon(svc.URL(), "");
  auto p = anon.StartPairing(ctx, "Mac mini", "darwin/amd64");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->VerificationURL, svc.URL() + "/pair?code=" + p->UserCode);
  EXPECT_EQ(p->Interval, 1);
  // AwaitPairing blocks this thread, so the user's answer has to come from another. StartPairing
  // is itself a request, so waiting for three leaves room for two polls before the confirmation.
  // The jthread joins when the test's scope ends, while p and svc still exist.
  std::jthread confirm([&] {
    svc.WaitFor([&] { return svc.Requests().size() >= 3; }, 5s);  // a few polls answered 202 first
    svc.ConfirmPairing(p->UserCode);
  });
  auto paired = anon.AwaitPairing(ctx, *p, 5ms);
  ASSERT_TRUE(paired) << paired.error().Text();
  EXPECT_EQ(paired->Name, "Mac mini");
  EXPECT_EQ(paired->Account, "dev@example.com");
  // Only the call's success is checked: a claim that finds no task succeeds too, with an empty
  // value inside.
  EXPECT_TRUE(api::Client(svc.URL(), paired->Token).Claim(ctx));

  auto q = anon.StartPairing(ctx, "other", "darwin/amd64");
  ASSERT_TRUE(q);
  // Declined before the first poll, so no second thread is needed here.
  ASSERT_TRUE(svc.DeclinePairing(q->UserCode));
  auto declined = anon.AwaitPairing(ctx, *q, 1ms);
  ASSERT_FALSE(declined);
  EXPECT_EQ(base::StatusOf(declined.error()), 403);
  EXPECT_EQ(declined.error().Text(), "the pairing was declined");
}

TEST_F(ClientTest, DescribeDevicesAndUnpair) {
  std::string token = svc.AddMachine("mac");
  api::Client c(svc.URL(), token);
  api::Machine m{"darwin/amd64", "1.0", "", {{"site", true, "acme/site"}}, {{"claude", "max"}}, "", {"code", "print"}};
  ASSERT_TRUE(c.Describe(ctx, m));
  EXPECT_EQ(svc.Description(token), m);
  m.ClaudeLogin = "max";
  m.TerminalKey = "key";
  ASSERT_TRUE(c.Describe(ctx, m));
  EXPECT_EQ(svc.Description(token), m);
  EXPECT_EQ(svc.Describes(token), 2);

  std::vector<api::Device> devices = {{.Kind = "printer",
                                       .Identifier = "01S",
                                       .Name = "P1S",
                                       .CanPrint = true,
                                       .Status = "printing",
                                       .Job = "cube",
                                       .Progress = 0,
                                       .Layer = 3}};
  ASSERT_TRUE(c.Devices(ctx, devices));
  EXPECT_EQ(svc.Devices(token), devices);
  ASSERT_TRUE(c.Devices(ctx, {}));
  EXPECT_TRUE(svc.Devices(token).empty());

  ASSERT_TRUE(c.Unpair(ctx));
  auto after = c.Claim(ctx);
  ASSERT_FALSE(after);
  EXPECT_EQ(base::StatusOf(after.error()), 401);
}

TEST_F(ClientTest, ClaimProgressPicturesAndFinish) {
  std::string token = svc.AddMachine("mac");
  api::Client c(svc.URL(), token);
  auto none = c.Claim(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  int64_t id = svc.Enqueue(
      token,
      api::Task{
          .Prompt = "fix it", .Folder = "site", .Program = "codex", .NewFolder = "fresh", .GitHubOwners = {"acme"}});
  auto got = c.Claim(ctx);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, svc.Task(id)->task);

  auto stop = c.Progress(ctx, id, "", {});
  ASSERT_TRUE(stop) << stop.error().Text();
  EXPECT_FALSE(*stop);
  auto pic = c.Picture(ctx, id, "a b&c", "\x89PNG");
  ASSERT_TRUE(pic) << pic.error().Text();
  auto plain = c.Picture(ctx, id, "", "GIF89a");
  ASSERT_TRUE(plain) << plain.error().Text();
  auto pics = svc.Pictures(id);
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0].caption, "a b&c");
  EXPECT_EQ(svc.Requests()[svc.Requests().size() - 2].query, "name=a+b%26c");
  EXPECT_EQ(svc.Requests().back().query, "");

  std::vector<api::Event> events = {{0, "text", "hello", ""}, {1, "image", "a b&c", *pic}};
  ASSERT_TRUE(c.Progress(ctx, id, "s1", events));
  svc.RequestStop(id);
  stop = c.Progress(ctx, id, "s1", {{2, "notice", "stopping", ""}});
  ASSERT_TRUE(stop);
  EXPECT_TRUE(*stop);
  EXPECT_EQ(svc.Task(id)->events.size(), 3u);
  EXPECT_EQ(svc.Task(id)->sessions, std::vector<std::string>{"s1"});

  auto gh = c.GitHubToken(ctx, id, "acme/site");
  ASSERT_TRUE(gh) << gh.error().Text();
  EXPECT_EQ(gh->Token, "ghs_devtoken");
  EXPECT_EQ(gh->Repository, "acme/site");
  EXPECT_GT(gh->ExpiresAt, std::chrono::system_clock::now() + 3500s);

  api::Outcome o{.Status = "cancelled",
                 .SessionID = "s1",
                 .Error = "stopped by the user",
                 .Branch = "ovrin/task-1",
                 .Printables = {{"cube.gcode.3mf", 1234}}};
  ASSERT_TRUE(c.Finish(ctx, id, o));
  EXPECT_EQ(svc.WaitOutcome(id, 1s), o);
  // A finish that was answered is not sent again.
  auto again = c.Finish(ctx, id, o);
  ASSERT_FALSE(again);
  EXPECT_EQ(base::StatusOf(again.error()), 409);
  EXPECT_EQ(svc.Violations(),
            std::vector<std::string>{"POST /tasks/1/finish: the task was finished before with the same outcome"});
  svc.ClearViolations();
}

TEST_F(ClientTest, QuestionsAskedAnsweredAndRead) {
  auto [runner, task] = claimed(api::Task{.Prompt = "tidy", .Folder = "site"});
  // The question is asked with the task's token, while listing and answering go through the
  // machine's client.
  api::Client asker(svc.URL(), task.Token);
  auto q = asker.Ask(ctx, "use1:0123", "Bash", R"({"command":"ls"})");
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Status, "pending");

  auto open = runner.Approvals(ctx);
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0], (api::Approval{q->ID, task.ID, "tidy", "site", "Bash", R"({"command":"ls"})"}));
  ASSERT_TRUE(runner.Answer(ctx, q->ID, false));
  auto read = asker.Asked(ctx, q->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (api::Question{q->ID, "denied"}));
  auto closed = runner.Answer(ctx, q->ID, true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(base::StatusOf(closed.error()), 409);
  EXPECT_TRUE(runner.Approvals(ctx)->empty());

  // An isolated task's fields travel too (and it gets no GitHub access).
  auto [other, isolated] = claimed(api::Task{.Kind = "print", .Device = "01S", .File = "cube.3mf", .Isolated = true});
  EXPECT_EQ(isolated, svc.Task(isolated.ID)->task);
  EXPECT_TRUE(isolated.Isolated);

  auto relay = runner.OpenRelay(ctx);
  ASSERT_TRUE(relay) << relay.error().Text();
  EXPECT_EQ(relay->URL, "ws" + svc.URL().substr(4) + "/relay");
  EXPECT_EQ(relay->Ticket.size(), 32u);
}

}  // namespace
}  // namespace ovrin::devservice
