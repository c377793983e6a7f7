#include "admission/signin_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto::admission {
namespace {

using Clock = SigninThrottle::Clock;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::now();

TEST(SigninThrottle, FiveFailuresAreFreeThenTheWaitDoublesUpToFiveMinutes) {
  SigninThrottle throttle;
  struct Step {
    std::uint32_t failures;
    seconds wait;
  };
  // The wait after each failure, all at the same moment.
  const Step steps[] = {{1, seconds(0)},  {2, seconds(0)},  {3, seconds(0)},   {4, seconds(0)},
                        {5, seconds(1)},  {6, seconds(2)},  {7, seconds(4)},   {8, seconds(8)},
                        {12, seconds(128)}, {13, seconds(256)}, {14, seconds(300)}, {40, seconds(300)}};
  std::uint32_t done = 0;
  for (const auto& step : steps) {
    while (done < step.failures) done = throttle.failed("192.168.1.9", t0).value();
    EXPECT_EQ(throttle.wait_left("192.168.1.9", t0).value(), step.wait) << step.failures;
  }
  // The wait runs out by itself; the count goes on.
  EXPECT_EQ(throttle.wait_left("192.168.1.9", t0 + seconds(300)).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.failed("192.168.1.9", t0 + seconds(300)).value(), 41u);
}

TEST(SigninThrottle, ASuccessOrAQuietSpellEndsTheCountAndPeersAreApart) {
  SigninThrottle throttle;
  for (int i = 0; i < 6; ++i) throttle.failed("10.0.0.1", t0).value();
  for (int i = 0; i < 6; ++i) throttle.failed("10.0.0.2", t0).value();
  EXPECT_GT(throttle.wait_left("10.0.0.1", t0).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.wait_left("127.0.0.1", t0).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.wait_left("::1", t0).value(), Clock::duration::zero());

  ASSERT_TRUE(throttle.succeeded("10.0.0.1"));
  EXPECT_EQ(throttle.wait_left("10.0.0.1", t0).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.failed("10.0.0.1", t0).value(), 1u);

  // Fifteen minutes after its last failure an address starts again.
  EXPECT_GT(throttle.wait_left("10.0.0.2", t0 + seconds(1)).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.failed("10.0.0.2", t0 + seconds(15 * 60 + 1)).value(), 1u);
}

TEST(SigninThrottle, AFullTableLetsTheLongestQuietAddressGo) {
  SigninThrottle throttle(ThrottleLimits{.max_peers = 3});
  for (int i = 0; i < 5; ++i) throttle.failed("a", t0).value();
  for (int i = 0; i < 5; ++i) throttle.failed("b", t0 + seconds(1)).value();
  for (int i = 0; i < 5; ++i) throttle.failed("c", t0 + seconds(2)).value();
  throttle.failed("d", t0 + seconds(3)).value();
  // "a" was dropped to make room for "d", then "b" for "a".
  EXPECT_EQ(throttle.failed("a", t0 + seconds(3)).value(), 1u);
  EXPECT_EQ(throttle.failed("c", t0 + seconds(3)).value(), 6u);
  EXPECT_EQ(throttle.failed("d", t0 + seconds(3)).value(), 2u);
  EXPECT_EQ(throttle.failed("b", t0 + seconds(3)).value(), 1u);
}

}  // namespace
}  // namespace velto::admission
