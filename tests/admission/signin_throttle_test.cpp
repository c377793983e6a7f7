#include "admission/signin_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto::admission {
namespace {

using Clock = SigninThrottle::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::now();

SigninPeer lan(std::string address) { return {std::move(address), false}; }
SigninPeer pc(std::string address = "127.0.0.1") { return {std::move(address), true}; }

// The wait after each failure, all at the same moment, for an address of
// the LAN and for the PC itself.
TEST(SigninThrottle, FiveFailuresAreFreeThenTheWaitDoubles) {
  struct Step {
    std::uint32_t failures;
    seconds lan_wait;
    seconds pc_wait;
  };
  const Step steps[] = {
      {1, seconds(0), seconds(0)},     {4, seconds(0), seconds(0)},     {5, seconds(1), seconds(1)},
      {6, seconds(2), seconds(2)},     {7, seconds(4), seconds(4)},     {8, seconds(8), seconds(4)},
      {12, seconds(128), seconds(4)},  {13, seconds(256), seconds(4)},  {14, seconds(300), seconds(4)},
      {40, seconds(300), seconds(4)},
  };
  for (const SigninPeer& peer : {lan("192.168.1.9"), pc()}) {
    SigninThrottle throttle;
    std::uint32_t done = 0;
    for (const auto& step : steps) {
      while (done < step.failures) done = throttle.failed(peer, t0).value();
      EXPECT_EQ(throttle.wait_left(peer, t0).value(), peer.loopback ? step.pc_wait : step.lan_wait)
          << peer.address << " after " << step.failures;
    }
    // The wait runs out by itself; the count goes on.
    EXPECT_EQ(throttle.wait_left(peer, t0 + seconds(300)).value(), Clock::duration::zero());
    EXPECT_EQ(throttle.failed(peer, t0 + seconds(300)).value(), 41u);
  }
}

TEST(SigninThrottle, ASuccessOrAQuietSpellEndsTheCountAndPeersAreApart) {
  SigninThrottle throttle;
  for (int i = 0; i < 6; ++i) throttle.failed(lan("10.0.0.1"), t0).value();
  for (int i = 0; i < 6; ++i) throttle.failed(lan("10.0.0.2"), t0).value();
  // A page rebound to 127.0.0.1 counts as the LAN, not as the PC.
  for (int i = 0; i < 9; ++i) throttle.failed(lan("127.0.0.1"), t0).value();
  EXPECT_GT(throttle.wait_left(lan("10.0.0.1"), t0).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.wait_left(lan("10.0.0.3"), t0).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.wait_left(pc("127.0.0.1"), t0).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.wait_left(pc("::1"), t0).value(), Clock::duration::zero());

  ASSERT_TRUE(throttle.succeeded(lan("10.0.0.1"), t0));
  EXPECT_EQ(throttle.wait_left(lan("10.0.0.1"), t0).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.failed(lan("10.0.0.1"), t0).value(), 1u);

  // Fifteen minutes after its last failure an address starts again.
  EXPECT_GT(throttle.wait_left(lan("10.0.0.2"), t0 + seconds(1)).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.failed(lan("10.0.0.2"), t0 + seconds(15 * 60 + 1)).value(), 1u);

  // Every loopback address is the one PC, and none of the LAN's counts touch it.
  for (int i = 0; i < 5; ++i) throttle.failed(pc(i % 2 ? "::1" : "127.0.0.2"), t0).value();
  EXPECT_EQ(throttle.wait_left(pc("127.0.0.1"), t0).value(), seconds(1));
  EXPECT_EQ(throttle.wait_left(lan("10.0.0.3"), t0).value(), Clock::duration::zero());
  ASSERT_TRUE(throttle.succeeded(pc("127.0.0.1"), t0));
  EXPECT_EQ(throttle.failed(pc("::1"), t0).value(), 1u);
}

// A guesser with a new address for every try, one try every 10 ms for
// 15 s, each hashed only when `begin` lets it: the shared budget alone
// bounds the hashing, while the PC signs in at every moment.
TEST(SigninThrottle, GuessesFromAnyNumberOfAddressesShareOneBudget) {
  struct Case {
    const char* name;
    ThrottleLimits limits;
    int most_hashed;
  };
  const Case cases[] = {
      {"defaults: 10 at once, then 2 a second", {}, 10 + 30},
      {"a tighter budget", {.shared_burst = 3, .shared_interval = milliseconds(1000)}, 3 + 15},
  };
  for (const auto& c : cases) {
    SigninThrottle throttle(c.limits);
    int hashed = 0;
    int pc_waited = 0;
    for (int step = 0; step < 1500; ++step) {
      const auto now = t0 + milliseconds(10 * step);
      // IPv6 addresses of one /64, one per try.
      const SigninPeer guesser = lan("fd00::" + std::to_string(step));
      if (throttle.begin(guesser, now).value() == Clock::duration::zero()) {
        ++hashed;
        throttle.failed(guesser, now).value();
      }
      if (step % 100 == 0) {
        if (throttle.begin(pc(), now).value() != Clock::duration::zero()) ++pc_waited;
        ASSERT_TRUE(throttle.succeeded(pc(), now));
      }
    }
    EXPECT_LE(hashed, c.most_hashed) << c.name;
    EXPECT_GE(hashed, c.most_hashed - 2) << c.name;
    EXPECT_EQ(pc_waited, 0) << c.name;
  }
}

TEST(SigninThrottle, TheSharedWaitIsNamedAndASuccessGivesItsPlaceBack) {
  SigninThrottle throttle(ThrottleLimits{.shared_burst = 2, .shared_interval = milliseconds(500)});
  EXPECT_EQ(throttle.begin(lan("10.0.0.1"), t0).value(), Clock::duration::zero());
  EXPECT_EQ(throttle.begin(lan("10.0.0.2"), t0).value(), Clock::duration::zero());
  // Two places taken: a third address waits until one comes back.
  EXPECT_EQ(throttle.wait_left(lan("10.0.0.3"), t0).value(), milliseconds(500));
  EXPECT_EQ(throttle.begin(lan("10.0.0.3"), t0 + milliseconds(200)).value(), milliseconds(300));
  // The right password was no guess.
  ASSERT_TRUE(throttle.succeeded(lan("10.0.0.2"), t0 + milliseconds(200)));
  EXPECT_EQ(throttle.begin(lan("10.0.0.3"), t0 + milliseconds(200)).value(), Clock::duration::zero());
  EXPECT_GT(throttle.wait_left(lan("10.0.0.4"), t0 + milliseconds(200)).value(), Clock::duration::zero());
  // An address's own wait counts too, when it is the longer one.
  for (int i = 0; i < 6; ++i) throttle.failed(lan("10.0.0.5"), t0 + seconds(10)).value();
  EXPECT_EQ(throttle.begin(lan("10.0.0.5"), t0 + seconds(10)).value(), seconds(2));
}

TEST(SigninThrottle, AFullTableLetsTheLongestQuietAddressGo) {
  SigninThrottle throttle(ThrottleLimits{.max_peers = 3});
  for (int i = 0; i < 5; ++i) throttle.failed(lan("a"), t0).value();
  for (int i = 0; i < 5; ++i) throttle.failed(lan("b"), t0 + seconds(1)).value();
  for (int i = 0; i < 5; ++i) throttle.failed(lan("c"), t0 + seconds(2)).value();
  throttle.failed(lan("d"), t0 + seconds(3)).value();
  // "a" was dropped to make room for "d", then "b" for "a".
  EXPECT_EQ(throttle.failed(lan("a"), t0 + seconds(3)).value(), 1u);
  EXPECT_EQ(throttle.failed(lan("c"), t0 + seconds(3)).value(), 6u);
  EXPECT_EQ(throttle.failed(lan("d"), t0 + seconds(3)).value(), 2u);
  EXPECT_EQ(throttle.failed(lan("b"), t0 + seconds(3)).value(), 1u);
}

}  // namespace
}  // namespace velto::admission
