/*
 * Checks the parser from both sides: good entries change their own interval and leave the limits
 * alone, and malformed or unknown ones fail with a message naming the variable.
 */
#include "menubar/timings.h"

#include <gtest/gtest.h>

namespace ovrin::menubar {
namespace {

// The list mixes comma, tab and space on purpose, since all three separate entries.
TEST(TimingsTest, NamedIntervalsReplaceTheProductsOnly) {
  auto t = ParseTimings(
      "supervise=100ms, watch=2s\tpairing=50ms cycle=1s backoff=20ms report=30ms approvals=40ms "
      "devices=60ms");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->supervise, 100ms);
  EXPECT_EQ(t->watch, 2s);
  EXPECT_EQ(t->pairingUnit, 50ms);
  EXPECT_EQ(t->runner.cycle, 1s);
  EXPECT_EQ(t->runner.backoffUnit, 20ms);
  EXPECT_EQ(t->runner.backoffMax, 240ms);
  EXPECT_EQ(t->runner.reporter.interval, 30ms);
  EXPECT_EQ(t->runner.approvalPoll, 40ms);
  EXPECT_EQ(t->runner.devicesInterval, 60ms);
  // Limits are never touched: a short poll must not cut a slow delivery.
  AppTimings product;
  EXPECT_EQ(t->quitWait, product.quitWait);
  EXPECT_EQ(t->runner.deliverLimit, product.runner.deliverLimit);
  EXPECT_EQ(t->runner.commitLimit, product.runner.commitLimit);
  // A long back-off unit keeps the product's longest wait.
  EXPECT_EQ(ParseTimings("backoff=30s")->runner.backoffMax, product.runner.backoffMax);
  EXPECT_EQ(ParseTimings("")->runner.cycle, product.runner.cycle);
}

TEST(TimingsTest, BadEntriesAreRefused) {
  // Each entry fails for its own reason: "cycle=5 ms" splits into "cycle=5", which has no unit,
  // and "1.5s" stops at the point. "quitWait=1s" has a good value but is a limit, not a name the
  // list accepts.
  for (const char* bad : {"cycle", "cycle=", "cycle=5", "cycle=0ms", "cycle=-5ms", "cycle=5m", "cycle=1.5s",
                          "cycle=5 ms", "cycle=99999999999s", "quitWait=1s", "slots=1s", "=5ms"}) {
    auto t = ParseTimings(bad);
    EXPECT_FALSE(t) << bad;
    if (!t) {
      EXPECT_NE(t.error().Text().find("OVRIN_TIMINGS"), std::string::npos) << t.error().Text();
    }
  }
}

}  // namespace
}  // namespace ovrin::menubar
