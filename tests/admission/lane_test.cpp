// Lanes: a bound on what may wait, strangers' share of it, and a share per address.
#include "admission/lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace velto::admission {
namespace {

using boost::asio::ip::make_address;
using Admission = Lane::Admission;

// Jobs that hold their thread until the test lets them go.
struct Held {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::function<Lane::Then()> job() {
    return [f = released] {
      f.wait_for(std::chrono::seconds(20));  // bounded, so that a failing test cannot hang
      return Lane::Then{};
    };
  }
};

TEST(Lane, TurnsAwayWhatExceedsTheBoundTheStrangersShareOrTheAddresssShare) {
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 6, .max_stranger_jobs = 3, .max_jobs_per_address = 2});
  Held held;
  const auto a = make_address("192.168.1.10"), b = make_address("192.168.1.11"), c = make_address("fd00::3");
  const Holder stranger_a{a}, stranger_b{b}, stranger_c{c}, known_b{b, Standing::known};
  const Holder pc = Holder::of(make_address("127.0.0.1"));
  struct Case {
    const char* what;
    Holder holder;
    Admission expected;
  };
  // One running, the rest waiting behind it.
  const Case steps[] = {
      {"a stranger", stranger_a, Admission::taken},
      {"its second", stranger_a, Admission::taken},
      {"its third: past its address's share", stranger_a, Admission::peer_busy},
      {"another stranger fills the strangers' share", stranger_b, Admission::taken},
      {"a third stranger finds it full", stranger_c, Admission::full},
      {"a known client on a stranger's address takes the reserve", known_b, Admission::taken},
      {"the PC takes the reserve", pc, Admission::taken},
      {"the PC is not bound to one address's share", pc, Admission::taken},
      {"the whole lane is full", pc, Admission::full},
  };
  for (const auto& step : steps) EXPECT_EQ(lane.post(step.holder, held.job()), step.expected) << step.what;
  EXPECT_EQ(lane.jobs(), 6u);
  held.release.set_value();
  lane.join();
  EXPECT_EQ(lane.jobs(), 0u);
}

TEST(Lane, AHashingLaneBoundsThePcsAddressesToo) {
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 8, .max_jobs_per_address = 1, .bounds_pc_addresses = true});
  Held held;
  const Holder pc = Holder::of(make_address("127.0.0.1"));
  EXPECT_EQ(lane.post(pc, held.job()), Admission::taken);
  EXPECT_EQ(lane.post(pc, held.job()), Admission::peer_busy);
  held.release.set_value();
  lane.join();
}

TEST(Lane, AJobIsCountedOutBeforeWhatFollowsItRuns) {
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 1, .max_jobs_per_address = 1});
  const Holder peer{make_address("10.0.0.1")};
  std::promise<Admission> next;
  ASSERT_EQ(
      lane.post(peer,
                [&] { return Lane::Then([&] { next.set_value(lane.post(peer, [] { return Lane::Then{}; })); }); }),
      Admission::taken);
  auto got = next.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), Admission::taken);
}

TEST(Lane, AJobThatThrowsGivesItsPlaceBack) {
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 1});
  const Holder peer{make_address("10.0.0.1")};
  ASSERT_EQ(lane.post(peer, []() -> Lane::Then { throw std::runtime_error("hash failed"); }), Admission::taken);
  std::promise<void> ran;
  while (lane.post(peer, [&] {
    ran.set_value();
    return Lane::Then{};
  }) != Admission::taken)
    std::this_thread::yield();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace velto::admission
