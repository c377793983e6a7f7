// Work that must not run on an I/O worker (a password hash, a file write)
// waits in a lane: threads of its own and a bound on what may wait, so that
// a flood is turned away at the door instead of queuing without end and
// delaying everyone behind it. Each kind of slow work has its own lane, so
// a flood of one kind never delays another; within a lane, strangers may
// take only their share of the places (policy.hpp), so the PC and known
// clients always find one.
//
// Waiting jobs are served by class, not in arrival order: the PC's first,
// then known clients', then strangers' in turn by address group (an IPv6
// /64, an IPv4 address), one job per group per round. So a PC or known job
// waits for no queued stranger job, only for one that is already running,
// and a group with many jobs queued delays another group by one job a round.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <compare>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "admission/policy.hpp"
#include "admission/standing.hpp"

namespace velto::admission {

struct LaneLimits {
  unsigned threads = 1;
  std::size_t max_jobs = 64;             // running and waiting together
  std::size_t max_stranger_jobs = 0;     // of those, strangers' together; 0: no share of their own
  std::size_t max_jobs_per_address = 0;  // one holder (lane_holder); 0: no bound
  bool bounds_pc_addresses = false;      // the bound above also for the PC
  std::size_t pc_reserve = 0;            // places nobody but the PC may take
  std::size_t max_known_jobs = 0;        // known holders' together; 0: no share of their own
  std::size_t max_jobs_per_known = 0;    // one known holder by its proof; 0: as max_jobs_per_address
  // Within the known: sessions and the receiver key together, every phone's
  // credential together, and one phone's; 0: no bound of their own (a
  // phone then as any known holder).
  std::size_t max_session_jobs = 0;
  std::size_t max_phone_jobs = 0;
  std::size_t max_jobs_per_phone = 0;
};

// Whose share of a lane a job takes: the PC as one holder, a known client
// by its proof, a stranger by its address group. Not the address alone: a
// stranger on loopback (another account) must not spend the PC's share, nor
// a stranger on one /64 take a share per address.
struct LaneHolder {
  Standing standing = Standing::stranger;
  Address group{};
  std::string identity{};
  std::weak_ordering operator<=>(const LaneHolder&) const = default;
};
LaneHolder lane_holder(const Holder& holder);

inline constexpr LaneLimits blocking_lane_limits{.threads = policy::blocking_threads,
                                                 .max_jobs = policy::blocking_jobs,
                                                 .max_stranger_jobs = policy::blocking_stranger_jobs,
                                                 .max_jobs_per_address = policy::blocking_jobs_per_address,
                                                 .pc_reserve = policy::blocking_pc_reserved_jobs,
                                                 .max_known_jobs = policy::blocking_known_jobs,
                                                 .max_jobs_per_known = policy::blocking_jobs_per_known,
                                                 .max_session_jobs = policy::blocking_session_jobs,
                                                 .max_phone_jobs = policy::blocking_phone_jobs,
                                                 .max_jobs_per_phone = policy::blocking_jobs_per_phone};
inline constexpr LaneLimits hashing_lane_limits{.threads = policy::hashing_threads,
                                                .max_jobs = policy::hashing_jobs,
                                                .max_stranger_jobs = policy::hashing_stranger_jobs,
                                                .max_jobs_per_address = policy::hashing_jobs_per_address,
                                                .bounds_pc_addresses = true,
                                                .pc_reserve = policy::hashing_pc_reserved_jobs,
                                                .max_known_jobs = policy::hashing_known_jobs};

class Lane {
 public:
  enum class Admission { taken, full, peer_busy };

  explicit Lane(LaneLimits limits);
  ~Lane();  // joins
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // What a job hands on once it has left the lane (an answer to deliver).
  using Then = std::move_only_function<void()>;
  using Job = std::move_only_function<Then()>;

  // Runs `job` on one of the lane's threads, or refuses it at once: `full`
  // when the lane (or its class's share of it, or all but the PC's reserve)
  // is, `peer_busy` when this holder holds its share. The job is counted out before its `Then` runs,
  // so the answer cannot reach the peer while its place still looks taken.
  Admission post(const Holder& holder, Job job);

  // Jobs admitted and not yet finished.
  std::size_t jobs() const;
  // Of those, the ones still waiting for a thread.
  std::size_t queued() const;

  // Internal work the process itself starts (start-up files, TLS set-up)
  // goes here directly, outside the bound.
  boost::asio::thread_pool& pool() { return pool_; }

  void join() { pool_.join(); }

 private:
  struct Waiting {
    Holder holder;
    Job job;
  };
  void run_next();
  // The job whose turn it is; the caller holds the lock and knows one waits.
  Waiting take_next();
  void done(const Holder& holder);
  // One holder's bound in this lane; 0: none.
  std::size_t holder_bound(const Holder& holder) const;

  const LaneLimits limits_;
  boost::asio::thread_pool pool_;
  mutable std::mutex mutex_;
  std::size_t jobs_ = 0;
  std::size_t stranger_jobs_ = 0;
  std::size_t known_jobs_ = 0;  // phones' included
  std::size_t phone_jobs_ = 0;
  std::size_t pc_jobs_ = 0;
  std::map<LaneHolder, std::size_t> per_holder_;
  std::deque<Waiting> pc_waiting_;
  std::deque<Waiting> known_waiting_;
  std::map<Address, std::deque<Waiting>> stranger_waiting_;  // by address group
  std::deque<Address> stranger_turns_;  // the groups with a job waiting, next first
  std::size_t queued_ = 0;
};

}  // namespace velto::admission
