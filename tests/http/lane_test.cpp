// Lanes: a bound on what may wait, and a share per peer address.
#include "http/lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace velto::http {
namespace {

using boost::asio::ip::make_address;
using Admission = Lane::Admission;

// Jobs that hold their thread until the test lets them go.
struct Held {
  // Must stay above `released`: members are initialized in this order, and the next one takes its
  // future from this promise.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::function<Lane::Then()> job() {
    // Each job copies the shared future, so one set_value() frees them all.
    return [f = released] {
      f.wait_for(std::chrono::seconds(20));  // bounded, so that a failing test cannot hang
      return Lane::Then{};
    };
  }
};

// The running job counts too. With four places in all and two for a peer, a is refused at its
// third job while there is still room; b and c then take places three and four, and from there the
// answer is full, even for b, which has used only one of its two.
TEST(Lane, TurnsAwayWhatExceedsTheBoundOrThePeersShare) {
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 4, .max_jobs_per_peer = 2});
  Held held;
  const auto a = make_address("192.168.1.10"), b = make_address("192.168.1.11"), c = make_address("::1");
  struct Case {
    boost::asio::ip::address peer;
    Admission expected;
  };
  // One running, the rest waiting behind it.
  for (const auto& step : {Case{a, Admission::taken}, Case{a, Admission::taken}, Case{a, Admission::peer_busy},
                           Case{b, Admission::taken}, Case{c, Admission::taken}, Case{c, Admission::full},
                           Case{b, Admission::full}}) {
    EXPECT_EQ(lane.post(step.peer, held.job()), step.expected) << step.peer.to_string();
  }
  EXPECT_EQ(lane.jobs(), 4u);
  // Release comes before join(), or a held job would keep the single thread until its 20 seconds
  // are over.
  held.release.set_value();
  lane.join();
  EXPECT_EQ(lane.jobs(), 0u);
}

TEST(Lane, AJobIsCountedOutBeforeWhatFollowsItRuns) {
  // With a single place, the post made inside the Then can be taken only if the first job has
  // already been counted out.
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 1, .max_jobs_per_peer = 1});
  const auto peer = make_address("10.0.0.1");
  std::promise<Admission> next;
  ASSERT_EQ(lane.post(peer, [&] {
    return Lane::Then([&] { next.set_value(lane.post(peer, [] { return Lane::Then{}; })); });
  }), Admission::taken);
  auto got = next.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), Admission::taken);
}

TEST(Lane, AJobThatThrowsGivesItsPlaceBack) {
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 1});
  const auto peer = make_address("10.0.0.1");
  ASSERT_EQ(lane.post(peer, []() -> Lane::Then { throw std::runtime_error("hash failed"); }), Admission::taken);
  // The place comes free at some moment after the throw, so the post is repeated until it is
  // taken.
  std::promise<void> ran;
  while (lane.post(peer, [&] { ran.set_value(); return Lane::Then{}; }) != Admission::taken) std::this_thread::yield();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace velto::http
