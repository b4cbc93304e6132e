/*
 * Drives the reporter against a test service that records each progress request and can answer
 * with injected faults. Some tests make the sends themselves through flush and close, so that the
 * batches are predictable; another starts the loop and waits for requests to come in. The results
 * are read from two sides: the requests as they were sent, and the task record the service kept.
 * Each reporter is given the cancel function of a context the test watches, which shows whether an
 * answer ended the task.
 */
#include "internal/runner/reporter.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "testing/log_testing.h"
#include "testing/runner_task_testing.h"

namespace ovrin::runner {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

using test::Logs;
using testing::fault;

class ReporterTest : public testing::TaskFixture {
 protected:
  std::vector<devservice::Request> progress() const { return requests("progress"); }
  // Reads the event numbers in the order they were sent. A body without "events" or an event
  // without "sequence" makes at() throw, which fails the test.
  static std::vector<int64_t> sequences(const devservice::Request& r) {
    std::vector<int64_t> seq;
    auto body = json::parse(r.body);
    for (auto& e : body.at("events")) seq.push_back(e.at("sequence").get<int64_t>());
    return seq;
  }
  // Half open: range(20, 40) gives 20 to 39, so adjoining ranges neither overlap nor leave a gap.
  static std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
  }

  // Only the two durations differ from the ReporterTimings defaults; batch and bodyLimit equal
  // them, so the batching and clipping checked here are also those of the defaults.
  ReporterTimings fast{.interval = 20ms, .sendLimit = 5s, .batch = 20, .bodyLimit = 20000};
};

TEST_F(ReporterTest, NumbersEventsAndSendsThemInBatches) {
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  reporter rep(client(), id, cancel, fast);
  auto picture = client().Picture(base::Context::Background(), id, "", "\x89PNG\r\n\x1a\nrest");
  ASSERT_TRUE(picture);
  rep.session("sess-1");
  std::string big(30000, 'x');
  for (int i = 0; i < 45; ++i) {
    // Comes just before event 7 is added. Had this blank text used up a number, there would be 46
    // events and the ranges below would be off by one.
    if (i == 7) rep.add("text", " \n\t ");  // takes no number
    if (i == 3) {
      rep.add("tool", "  padded  ");
    } else if (i == 4) {
      // 30000 bytes against a bodyLimit of 20000: the body has to be clipped, and the event still
      // keeps its number 4.
      rep.add("text", big);
    } else if (i == 5) {
      rep.addPicture("", *picture);
    } else {
      rep.add("text", "event " + std::to_string(i));
    }
  }
  rep.close();  // no loop ran: close sends everything itself

  auto reqs = progress();
  // 45 events at 20 a batch make 20 + 20 + 5, so close must go on sending until nothing is left.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(sequences(reqs[0]), range(0, 20));
  EXPECT_EQ(sequences(reqs[1]), range(20, 40));
  EXPECT_EQ(sequences(reqs[2]), range(40, 45));
  for (auto& r : reqs) EXPECT_EQ(json::parse(r.body).at("session_id"), "sess-1");

  auto task = svc.Task(id);
  ASSERT_TRUE(task);
  ASSERT_EQ(task->events.size(), 45u);
  EXPECT_EQ(task->events[3], (api::Event{3, "tool", "padded", ""}));
  EXPECT_EQ(task->events[4].Body, base::Clip(big, 20000));
  EXPECT_EQ(task->events[5], (api::Event{5, "image", "Picture", *picture}));
  EXPECT_EQ(task->events[44].Body, "event 44");
  EXPECT_EQ(task->sessions, std::vector<std::string>{"sess-1"});
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_THAT(svc.Violations(), ::testing::IsEmpty());
}

TEST_F(ReporterTest, KeepsFailedBatchesAndDropsRefusedOnes) {
  Logs logs;
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  // With two events to a batch, three events leave one over, which makes flush's return value
  // visible: true only when a send was accepted and more is waiting.
  ReporterTimings small = fast;
  small.batch = 2;
  reporter rep(client(), id, cancel, small);
  for (int i = 0; i < 3; ++i) rep.add("text", "e" + std::to_string(i));

  // The fault answers a single request, so the next flush gets through.
  svc.InjectFault(fault("progress", 500));
  EXPECT_FALSE(rep.flush());  // kept
  EXPECT_TRUE(rep.flush());   // the same two events, accepted; one more waits
  // False here means that event 2 was accepted and nothing is left; the same value after the 500
  // meant a failure. A caller cannot tell the two apart from the result.
  EXPECT_FALSE(rep.flush());

  rep.add("text", "e3");
  rep.add("text", "e4");
  svc.InjectFault(fault("progress", 422));
  EXPECT_FALSE(rep.flush());  // refused and dropped: nothing more waits
  rep.add("text", "e5");
  rep.close();

  auto reqs = progress();
  ASSERT_EQ(reqs.size(), 5u);
  std::vector<std::vector<int64_t>> sent;
  for (auto& r : reqs) sent.push_back(sequences(r));
  // The 500 makes {0, 1} go out twice with the same numbers, while the refused {3, 4} goes out
  // once. Event 5 comes from close.
  EXPECT_EQ(sent, (std::vector<std::vector<int64_t>>{{0, 1}, {0, 1}, {2}, {3, 4}, {5}}));
  EXPECT_EQ(reqs[0].status, 500);
  EXPECT_EQ(reqs[3].status, 422);

  std::vector<int64_t> kept;
  auto record = svc.Task(id);
  for (auto& e : record->events) kept.push_back(e.Sequence);
  // Numbers of dropped events are not given out again, so the record has a gap between 2 and 5.
  EXPECT_EQ(kept, (std::vector<int64_t>{0, 1, 2, 5}));
  // Exactly one line: the refusal is logged because events were lost, the 500 is not because its
  // batch was kept.
  EXPECT_THAT(logs.lines(),
              ::testing::ElementsAre("task " + std::to_string(id) + ": some progress was refused: injected fault"));
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_THAT(svc.Violations(), ::testing::IsEmpty());
}

TEST_F(ReporterTest, EmptyBatchesKeepComingAndCarryTheStop) {
  struct Case {
    const char* name;
    int status;  // injected answer to every progress send; 0: the service asks to stop
    bool stops;
  };
  const std::vector<Case> cases = {
      // The stop flag stays set at the service, so it comes last.
      {"401", 401, true}, {"404", 404, true}, {"422", 422, false}, {"500", 500, false}, {"stop flag", 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs quiet;
    // The service is shared by all cases, so old requests and faults must go before the next
    // reporter starts; otherwise the counts below would include them.
    svc.ClearRequests();
    svc.ClearFaults();
    auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
    reporter rep(client(), id, cancel, fast);
    rep.start();
    // Signs of life with nothing to report.
    ASSERT_TRUE(svc.WaitFor([&] { return progress().size() >= 3; }, 5s));
    for (auto& r : progress()) EXPECT_EQ(json::parse(r.body).at("events"), json::array());
    EXPECT_FALSE(ctx.IsDone());

    if (c.status == 0) {
      ASSERT_TRUE(svc.RequestStop(id));
    } else {
      // 1000 answers at one send every 20 ms last about 20 s, well beyond the 5 s waits, so the
      // fault does not run out during a case.
      svc.InjectFault(fault("progress", c.status, 1000));
    }
    if (c.stops) {
      ASSERT_TRUE(ctx.Done().Wait(5s));
      ASSERT_TRUE(ctx.Cause());
      // Checks the identity of the cause, because work() uses the same test to tell a stop from
      // other cancellations.
      EXPECT_TRUE(base::Is(*ctx.Cause(), StopCause()));
    } else {
      ASSERT_TRUE(svc.WaitFor(
          [&] {
            int failed = 0;
            // Adds one for each request answered with the injected status. Three of them show that
            // the loop goes on after a failure.
            for (auto& r : progress()) failed += r.status == c.status;
            return failed >= 3;
          },
          5s));
      EXPECT_FALSE(ctx.IsDone());
    }

    // The last sends do not depend on the task's context.
    if (c.status == 0) {
      rep.add("notice", "last words");
      rep.close();
      EXPECT_EQ(svc.Task(id)->events.back().Body, "last words");
    }
    // In the stop flag case this is the second close, so close has to accept being called again.
    rep.close();
  }
}

TEST_F(ReporterTest, AddingNeverWaitsForASend) {
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  reporter rep(client(), id, cancel, fast);
  // Holds back one progress answer for a second, which leaves time to call add and session while
  // the send is going on.
  svc.InjectFault(fault("progress", 0, 1, 1000ms));
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    rep.flush();
    sent = true;
  });
  std::this_thread::sleep_for(100ms);  // the delayed send is under way
  rep.add("text", "while sending");
  rep.session("sess-2");
  // About 100 ms into a 1000 ms delay the flush must still be busy, which proves that add and
  // session returned without waiting for it.
  EXPECT_FALSE(sent.load());
  sender.join();
  rep.close();
  // The event arrived after the delayed send had taken its batch, so close delivers it, and only
  // once.
  ASSERT_EQ(svc.Task(id)->events.size(), 1u);
  EXPECT_EQ(svc.Task(id)->events[0].Body, "while sending");
  EXPECT_THAT(svc.Violations(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ovrin::runner
