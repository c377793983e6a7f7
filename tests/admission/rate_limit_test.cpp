/*
 * Exercises a limiter that gives each key a burst of places and frees one per interval, along with
 * the rounding of a wait into whole seconds. A take that is allowed returns nothing, and a refused
 * one returns the time left to wait. The limiters read their time from the fixture's now, so time
 * passes only when a test adds to it and no test sleeps.
 */
#include "admission/rate_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velto::admission {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct LimiterTest : ::testing::Test {
  RateLimiter limiter(std::size_t burst, std::size_t max_keys = 4096) {
    // The clock reads now through this, so a limiter must not outlive its fixture.
    return RateLimiter({.burst = burst, .interval = 1s, .max_keys = max_keys, .clock = [this] { return now; }});
  }
  Clock::time_point now = Clock::time_point() + 1h;
};

TEST_F(LimiterTest, ABurstGoesAtOnceThenOnePerInterval) {
  struct Step {
    Clock::duration after;  // since the previous step
    int requests;
    int allowed;
  };
  // In the last case the two pauses of 500ms add up: the first frees nothing, the second completes
  // the interval and frees one place.
  struct Case {
    const char* name;
    std::size_t burst;
    std::vector<Step> steps;
  } cases[] = {
      {"the burst, then nothing more at once", 4, {{0s, 6, 4}}},
      {"one interval frees one place", 4, {{0s, 4, 4}, {1s, 3, 1}}},
      {"a long pause refills the whole burst, no more", 4, {{0s, 4, 4}, {60s, 6, 4}}},
      {"a steady rate of one per interval always goes", 2, {{0s, 2, 2}, {1s, 1, 1}, {1s, 1, 1}, {1s, 1, 1}}},
      {"half an interval frees nothing", 3, {{0s, 3, 3}, {500ms, 1, 0}, {500ms, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh limiter, while now runs on from the case before.
    auto l = limiter(c.burst);
    for (const auto& step : c.steps) {
      now += step.after;
      int allowed = 0;
      for (int i = 0; i < step.requests; ++i) allowed += !l.take("192.168.1.9").has_value();
      EXPECT_EQ(allowed, step.allowed);
    }
  }
}

TEST_F(LimiterTest, ARefusalSaysHowLongToWaitAndKeysAreSeparate) {
  auto l = limiter(2);
  EXPECT_FALSE(l.take("a"));
  EXPECT_FALSE(l.take("a"));
  auto wait = l.take("a");
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 1s);
  now += 300ms;
  // 300ms of the 1s have passed, so 700ms are left; the refusal before it did not start the wait
  // again.
  EXPECT_EQ(l.take("a"), std::optional<Clock::duration>(700ms));
  EXPECT_FALSE(l.take("b")) << "another address has its own burst";
}

TEST(RetryAfter, IsWholeSecondsRoundedUpAndAtLeastOne) {
  const std::pair<Clock::duration, const char*> cases[] = {
      {1ms, "1"}, {700ms, "1"}, {1000ms, "1"}, {1001ms, "2"}, {300s, "300"}, {0s, "1"},
  };
  for (const auto& [wait, header] : cases) EXPECT_EQ(retry_after_seconds(wait), header);
}

TEST_F(LimiterTest, APlaceGivenBackCanBeTakenAgain) {
  auto l = limiter(2);
  EXPECT_FALSE(l.take("a"));
  EXPECT_FALSE(l.take("a"));
  // A refusal uses up no place, so the single one given back next is enough for another take.
  EXPECT_TRUE(l.take("a"));
  l.give_back("a");
  EXPECT_FALSE(l.take("a"));
  EXPECT_TRUE(l.take("a"));
}

TEST_F(LimiterTest, TheTableHoldsAtMostItsKeysAndForgetsFullBuckets) {
  auto l = limiter(3, 2);
  EXPECT_FALSE(l.take("a"));
  EXPECT_FALSE(l.take("b"));
  EXPECT_TRUE(l.take("c")) << "a third address waits while two are being counted";
  // Each had used one of its three places, and one interval brings it back. That empties the table
  // of two keys, leaving room for both c and d.
  now += 1s;  // a and b are full again: forgotten
  EXPECT_FALSE(l.take("c"));
  EXPECT_FALSE(l.take("d"));
}

}  // namespace
}  // namespace velto::admission
