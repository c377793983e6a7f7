// Lanes: a bound on what may wait, strangers' share of it, a share per address,
// and the order waiting jobs are served in.
#include "admission/lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>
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

// A share is its holder's, not its address's: another account on loopback
// is a stranger whose jobs never spend the PC's share, the PC is one holder
// on every loopback address, each known proof its own, and strangers of one
// /64 share one.
TEST(Lane, EachHolderHasItsOwnShareWhateverAddressItComesFrom) {
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 32, .max_jobs_per_address = 2, .bounds_pc_addresses = true});
  Held held;
  const auto loopback = make_address("127.0.0.1"), lan = make_address("192.168.1.7");
  const Holder other_account{loopback, Standing::stranger}, pc{loopback, Standing::pc};
  const Holder pc_v6{make_address("::1"), Standing::pc};
  const Holder session_a{lan, Standing::known, "session:a"}, session_a_elsewhere{make_address("192.168.1.8"), Standing::known, "session:a"};
  const Holder session_b{lan, Standing::known, "session:b"}, stranger_on_lan{lan};
  const Holder v6_first{make_address("fd00:1::1")}, v6_same_64{make_address("fd00:1::2")}, v6_other_64{make_address("fd00:2::1")};
  struct Case {
    const char* what;
    Holder holder;
    Admission expected;
  };
  const Case steps[] = {
      {"another account", other_account, Admission::taken},
      {"its second", other_account, Admission::taken},
      {"its third: past its share", other_account, Admission::peer_busy},
      {"the PC on the same address", pc, Admission::taken},
      {"the PC's second, on ::1", pc_v6, Admission::taken},
      {"the PC's third: one holder on every loopback address", pc, Admission::peer_busy},
      {"a session", session_a, Admission::taken},
      {"the same session from another address", session_a_elsewhere, Admission::taken},
      {"its third", session_a, Admission::peer_busy},
      {"another session on the same address", session_b, Admission::taken},
      {"a stranger on that address", stranger_on_lan, Admission::taken},
      {"a stranger of a /64", v6_first, Admission::taken},
      {"another address of that /64", v6_same_64, Admission::taken},
      {"a third of that /64: past the group's share", v6_same_64, Admission::peer_busy},
      {"another /64", v6_other_64, Admission::taken},
  };
  for (const auto& step : steps) EXPECT_EQ(lane.post(step.holder, held.job()), step.expected) << step.what;
  held.release.set_value();
  lane.join();
  EXPECT_EQ(lane.jobs(), 0u);
}

// The blocking lane as the server has it: known holders and strangers
// filling all they may leave the PC its reserve, a phone's credential is a
// smaller holder than a session, a first pairer's claims fill no more than
// the phones' part of the known class, and the class has a bound of its own.
TEST(Lane, ThePcKeepsItsReserveAndKnownHoldersTheirBoundsByProof) {
  const LaneLimits limits = blocking_lane_limits;
  Lane lane(limits);
  Held held;
  const Holder pc = Holder::of(make_address("127.0.0.1"));
  auto known = [](int n) { return Holder{make_address("192.168.1.7"), Standing::known, "session:" + std::to_string(n)}; };
  auto phone = [](int n) { return Holder{make_address("192.168.1.8"), Standing::known, "owner:" + std::to_string(n)}; };
  auto stranger_group = [](int n) { return Holder{make_address("fd00:" + std::to_string(n) + "::1")}; };
  struct Case {
    const char* what;
    std::function<Holder(int)> holder;  // of the n-th post
    std::size_t posts;
    std::size_t taken;
    Admission last;
  };
  const std::size_t per_known = limits.max_jobs_per_known, per_phone = limits.max_jobs_per_phone;
  const std::size_t sessions_left = limits.max_known_jobs - limits.max_phone_jobs - per_known;
  const Case cases[] = {
      {"one proof past its own bound, from one address", [&](int) { return known(0); }, per_known + 1, per_known,
       Admission::peer_busy},
      {"a phone's credential past its smaller one", [&](int) { return phone(0); }, per_phone + 1, per_phone,
       Admission::peer_busy},
      {"a first pairer's claims up to the phones' part", [&](int n) { return phone(1 + n / int(per_phone)); },
       limits.max_phone_jobs - per_phone + 1, limits.max_phone_jobs - per_phone, Admission::full},
      {"sessions up to the known class's bound", [&](int n) { return known(1 + n / int(per_known)); },
       sessions_left + 1, sessions_left, Admission::full},
      {"strangers of many groups up to their share",
       [&](int n) { return stranger_group(1 + n / int(limits.max_jobs_per_address)); }, limits.max_stranger_jobs + 1,
       limits.max_stranger_jobs, Admission::full},
      {"the PC: its reserve is there", [&](int) { return pc; }, limits.pc_reserve, limits.pc_reserve,
       Admission::taken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t taken = 0;
    Admission last = Admission::taken;
    for (std::size_t i = 0; i < c.posts; ++i) {
      last = lane.post(c.holder(static_cast<int>(i)), held.job());
      taken += last == Admission::taken ? 1 : 0;
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(last, c.last);
  }
  EXPECT_EQ(lane.jobs(), limits.max_jobs) << "every place taken, the PC's last";
  EXPECT_EQ(lane.post(known(99), held.job()), Admission::full);
  held.release.set_value();
  lane.join();
  EXPECT_EQ(lane.jobs(), 0u);
}

// Each claim of a configured source makes one more phone's credential: a
// first pairer's claims, each at its bound, leave a session its writes and
// another paired phone its offer; only the phones' part of the known class
// ends with them. Sessions and the receiver at their bound leave a phone
// its offer the same way.
TEST(Lane, PhonesAndSessionsAtTheirBoundsCannotLockEachOtherOut) {
  struct Case {
    const char* what;
    int phones, sessions;  // holders that post until they are refused, in this order
    Admission session, offer;
  };
  const Case cases[] = {
      {"a first pairer's eight claims", 8, 0, Admission::taken, Admission::taken},
      {"claims enough to fill the phones' part", 40, 0, Admission::taken, Admission::full},
      {"sessions and the receiver filling theirs", 0, 10, Admission::full, Admission::taken},
  };
  const auto lan = make_address("192.168.1.30");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lane lane(blocking_lane_limits);
    Held held;
    auto fill = [&](const std::string& name, int holders) {
      for (int i = 0; i < holders; ++i) {
        while (lane.post({lan, Standing::known, name + std::to_string(i)}, held.job()) == Admission::taken) {
        }
      }
    };
    fill("owner:source-", c.phones);
    fill("session:", c.sessions);
    EXPECT_EQ(lane.post({lan, Standing::known, "session:admin"}, held.job()), c.session) << "a session's write";
    EXPECT_EQ(lane.post({make_address("192.168.1.31"), Standing::known, "owner:garden"}, held.job()), c.offer)
        << "a paired phone's offer";
    held.release.set_value();
    lane.join();
  }
}

// Runs in the order the lane serves them, by name.
struct Order {
  std::mutex mutex;
  std::vector<std::string> ran;
  Lane::Job job(std::string name) {
    return [this, name = std::move(name)] {
      std::lock_guard lock(mutex);
      ran.push_back(name);
      return Lane::Then{};
    };
  }
};

TEST(Lane, ServesThePcThenKnownClientsThenStrangersInTurnByAddressGroup) {
  Lane lane(LaneLimits{.threads = 1, .max_jobs = 64});
  Held held;
  Order order;
  const Holder first{make_address("192.168.1.99")};
  ASSERT_EQ(lane.post(first, held.job()), Admission::taken);
  while (lane.queued() != 0) std::this_thread::yield();  // it runs
  // Queued behind the running job, strangers first: arrival order must not count.
  const Holder a1{make_address("fd00:1::1")}, a2{make_address("fd00:1::2")}, a3{make_address("fd00:1::ffff")};
  const Holder b{make_address("192.168.1.5")}, c{make_address("fd00:2::1")};
  const Holder known{make_address("192.168.1.7"), Standing::known, "session"};
  const Holder pc = Holder::of(make_address("127.0.0.1"));
  const std::pair<Holder, const char*> posted[] = {
      {a1, "a1"}, {a2, "a2"}, {a3, "a3"}, {b, "b1"}, {b, "b2"}, {known, "known"}, {c, "c1"}, {pc, "pc"},
  };
  for (const auto& [holder, name] : posted) ASSERT_EQ(lane.post(holder, order.job(name)), Admission::taken);
  EXPECT_EQ(lane.queued(), 8u);
  held.release.set_value();
  lane.join();
  // One /64 is one group however many of its addresses it uses.
  const std::vector<std::string> expected{"pc", "known", "a1", "b1", "c1", "a2", "b2", "a3"};
  EXPECT_EQ(order.ran, expected);
  EXPECT_EQ(lane.jobs(), 0u);
}

TEST(Lane, APcOrKnownJobWaitsOnlyForTheJobsAlreadyRunning) {
  // Two threads busy with strangers, many strangers queued: the PC's and
  // the known client's jobs are the next two to run, whatever came before.
  Lane lane(LaneLimits{.threads = 2, .max_jobs = 512});
  Held first, second;
  Order order;
  ASSERT_EQ(lane.post(Holder{make_address("fd00:9::1")}, first.job()), Admission::taken);
  ASSERT_EQ(lane.post(Holder{make_address("fd00:9::2")}, second.job()), Admission::taken);
  while (lane.queued() != 0) std::this_thread::yield();  // both running
  for (int i = 0; i < 300; ++i) {
    auto address = "fd00:" + std::to_string(i % 30 + 10) + "::" + std::to_string(i + 1);
    ASSERT_EQ(lane.post(Holder{make_address(address)}, order.job("stranger")), Admission::taken);
  }
  // Each waits for the other once it has noted its name: a thread that took
  // one of them cannot note a stranger's before the other thread notes its own.
  std::latch both(2);
  auto noted_together = [&](std::string name) -> Lane::Job {
    return [&both, job = order.job(std::move(name))]() mutable {
      job();
      both.arrive_and_wait();
      return Lane::Then{};
    };
  };
  ASSERT_EQ(lane.post(Holder{make_address("192.168.1.7"), Standing::known}, noted_together("known")), Admission::taken);
  ASSERT_EQ(lane.post(Holder::of(make_address("::1")), noted_together("pc")), Admission::taken);
  first.release.set_value();
  second.release.set_value();
  lane.join();
  ASSERT_EQ(order.ran.size(), 302u);
  // The two threads take them at once; either may note its job first.
  std::vector<std::string> first_two(order.ran.begin(), order.ran.begin() + 2);
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"known", "pc"}));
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
