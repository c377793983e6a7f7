// A lane against what it promises, over seeded random sequences of posts by
// holders of every class and jobs ending one at a time: no class and no
// holder passes its bound, the PC is never turned away within its reserve,
// a known holder only for its own bound or its class's (never for what
// strangers hold, nor a session for what phones hold or a phone for what
// sessions hold), and a job starts only while no job of a class served
// before it waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admission/lane.hpp"

namespace velto::admission {
namespace {

using boost::asio::ip::make_address;
using Admission = Lane::Admission;

// Small enough that every bound is met often; the classes side by side as
// the real lanes have them, and a lane whose known holders have no class
// bound, where only the reserve keeps them off the PC's places.
constexpr LaneLimits side_by_side{.threads = 1,
                                  .max_jobs = 24,
                                  .max_stranger_jobs = 15,
                                  .max_jobs_per_address = 4,
                                  .pc_reserve = 3,
                                  .max_known_jobs = 6,
                                  .max_jobs_per_known = 2};
static_assert(side_by_side.pc_reserve + side_by_side.max_known_jobs + side_by_side.max_stranger_jobs <=
              side_by_side.max_jobs);
// Phones with parts of their own, one phone smaller than a session: the
// known class's bound is reached by phones and sessions together only.
constexpr LaneLimits phones_apart{.threads = 1,
                                  .max_jobs = 24,
                                  .max_stranger_jobs = 13,
                                  .max_jobs_per_address = 4,
                                  .pc_reserve = 3,
                                  .max_known_jobs = 8,
                                  .max_jobs_per_known = 3,
                                  .max_session_jobs = 6,
                                  .max_phone_jobs = 4,
                                  .max_jobs_per_phone = 2};
static_assert(phones_apart.pc_reserve + phones_apart.max_known_jobs + phones_apart.max_stranger_jobs <=
              phones_apart.max_jobs);
constexpr LaneLimits known_unbounded{.threads = 1,
                                     .max_jobs = 24,
                                     .max_stranger_jobs = 15,
                                     .max_jobs_per_address = 4,
                                     .pc_reserve = 3,
                                     .max_jobs_per_known = 4};

std::vector<Holder> holders() {
  std::vector<Holder> out;
  for (const char* a : {"127.0.0.1", "::1"}) out.push_back({make_address(a), Standing::pc});
  out.push_back({make_address("192.168.5.20"), Standing::known, "owner:a"});
  out.push_back({make_address("192.168.5.21"), Standing::known, "owner:a"});  // one proof, two addresses
  out.push_back({make_address("192.168.5.20"), Standing::known, "session:b"});
  for (const char* id : {"owner:c", "owner:d", "owner:e", "session:f", "session:g", "receiver"}) {
    out.push_back({make_address("fd00:5::30"), Standing::known, id});
  }
  out.push_back({make_address("127.0.0.1"), Standing::stranger});  // another local account
  for (const char* a : {"fd00:66::1", "fd00:66::2", "fd00:66::3", "fd00:67::1", "192.168.5.101", "192.168.5.102"}) {
    out.push_back({make_address(a), Standing::stranger});
  }
  return out;
}

int rank(const Holder& h) {
  return static_cast<int>(h.standing);  // the order the lane serves classes in
}

struct Job {
  Holder holder;
  std::promise<void> release;
};

class Model {
 public:
  Model(const LaneLimits& limits, unsigned seed) : limits(limits), rng_(seed), holders_(holders()), lane_(limits) {}
  ~Model() { release_all(); }

  void run(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      if (pick(3) == 0) {
        finish();
      } else {
        post(holders_[pick(holders_.size())]);
      }
      settle();
    }
    while (!live_.empty() && !::testing::Test::HasFailure()) {
      finish();
      settle();
    }
    release_all();  // a failed run must not leave the lane's thread waiting
    lane_.join();
    EXPECT_EQ(lane_.jobs(), 0u);
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::size_t of_class(Standing s) const {
    std::size_t n = 0;
    for (const auto& j : live_) n += j->holder.standing == s ? 1 : 0;
    return n;
  }
  std::size_t phones() const {
    return static_cast<std::size_t>(std::count_if(live_.begin(), live_.end(), [](const auto& j) { return j->holder.phone(); }));
  }
  std::size_t holder_bound(const Holder& h) const {
    return h.phone() && limits.max_jobs_per_phone ? limits.max_jobs_per_phone : limits.max_jobs_per_known;
  }
  std::size_t of_holder(const Holder& h) const {
    std::size_t n = 0;
    for (const auto& j : live_) n += lane_holder(j->holder) == lane_holder(h) ? 1 : 0;
    return n;
  }

  void post(const Holder& h) {
    const std::size_t total = live_.size(), pc = of_class(Standing::pc), known = of_class(Standing::known);
    const std::size_t strangers = of_class(Standing::stranger), own = of_holder(h), phone_jobs = phones();
    const std::size_t session_jobs = known - phone_jobs;
    auto job = std::make_unique<Job>(Job{h, {}});
    Job* j = job.get();
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(j);  // before the lane may start it
    }
    const Admission got = lane_.post(h, [this, j, released = j->release.get_future().share()] {
      started(j);
      released.wait();
      return Lane::Then{};
    });
    if (got != Admission::taken) {
      std::lock_guard lock(mutex_);
      queued_.remove(j);
    }
    // The PC may take every place; nobody else the PC's reserve, nor a
    // known holder's place be taken by strangers.
    const bool lane_full = total >= limits.max_jobs;
    switch (h.standing) {
      case Standing::pc:
        if (got != Admission::taken) {
          EXPECT_GE(pc, limits.pc_reserve) << "the PC was turned away within its reserve";
        }
        break;
      case Standing::known: {
        // Its own part of the class: the phones', or the sessions' and the receiver's.
        const std::size_t part = h.phone() ? phone_jobs : session_jobs;
        const std::size_t part_bound = h.phone() ? limits.max_phone_jobs : limits.max_session_jobs;
        const std::size_t others_bound = h.phone() ? limits.max_session_jobs : limits.max_phone_jobs;
        if (got == Admission::full) {
          const bool class_full = limits.max_known_jobs && known >= limits.max_known_jobs;
          EXPECT_TRUE(lane_full || class_full || (part_bound && part >= part_bound) ||
                      total - pc >= limits.max_jobs - limits.pc_reserve)
              << "a known holder turned away for strangers' jobs";
          if (class_full && others_bound) {
            EXPECT_GE(part, limits.max_known_jobs - others_bound)
                << (h.phone() ? "a phone locked out by sessions" : "a session locked out by phones");
          }
        }
        if (got == Admission::peer_busy) {
          EXPECT_GE(own, holder_bound(h));
        }
        if (got == Admission::taken) {
          EXPECT_LT(own, holder_bound(h));
          if (limits.max_known_jobs) {
            EXPECT_LT(known, limits.max_known_jobs);
          }
          if (part_bound) {
            EXPECT_LT(part, part_bound) << (h.phone() ? "phones together" : "sessions together") << " past their part";
          }
        }
        break;
      }
      case Standing::stranger:
        if (got == Admission::peer_busy) {
          EXPECT_GE(own, limits.max_jobs_per_address);
        }
        if (got == Admission::taken) {
          EXPECT_LT(own, limits.max_jobs_per_address);
          EXPECT_LT(strangers, limits.max_stranger_jobs);
        }
        break;
    }
    if (got == Admission::taken) {
      EXPECT_FALSE(lane_full);
      if (h.standing != Standing::pc) {
        EXPECT_LT(total - pc, limits.max_jobs - limits.pc_reserve) << "the PC's reserve was taken";
      }
      live_.push_back(std::move(job));
    }
  }

  // On the lane's thread: nothing of a class served earlier may wait.
  void started(Job* j) {
    std::lock_guard lock(mutex_);
    queued_.remove(j);
    for (const Job* q : queued_) {
      EXPECT_GE(rank(q->holder), rank(j->holder)) << "a job started while one of a class before it waited";
    }
    running_ = j;
    cv_.notify_all();
  }

  void release_all() {
    for (auto& j : live_) j->release.set_value();
    for (auto& j : live_) done_.push_back(std::move(j));
    live_.clear();
  }

  void finish() {
    Job* j = nullptr;
    {
      std::lock_guard lock(mutex_);
      j = std::exchange(running_, nullptr);
    }
    if (!j) return;
    j->release.set_value();
    auto it = std::find_if(live_.begin(), live_.end(), [&](const auto& p) { return p.get() == j; });
    done_.push_back(std::move(*it));  // the lane's thread may still hold it
    live_.erase(it);
  }

  // Until the lane has counted out what ended and started what waits next.
  void settle() {
    while (lane_.jobs() != live_.size()) std::this_thread::yield();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return running_ != nullptr || queued_.empty(); });
  }

  const LaneLimits limits;
  std::mt19937 rng_;
  std::vector<Holder> holders_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Job*> queued_;  // admitted (or being posted), not started
  Job* running_ = nullptr;
  std::vector<std::unique_ptr<Job>> live_;  // admitted, not finished
  std::vector<std::unique_ptr<Job>> done_;
  Lane lane_;  // last: joined before the jobs it holds go
};

TEST(LaneModel, RandomSequencesKeepEveryBoundAndServeByClass) {
  for (const auto& [name, limits] : {std::pair{"side by side", side_by_side},
                                     {"phones apart", phones_apart},
                                     {"known unbounded", known_unbounded}}) {
    for (unsigned seed = 1; seed <= 40 && !HasFailure(); ++seed) {
      SCOPED_TRACE(std::string(name) + ", seed " + std::to_string(seed));
      Model(limits, seed).run(400);
    }
  }
}

}  // namespace
}  // namespace velto::admission
