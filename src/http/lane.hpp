// Work that must not run on an I/O worker (a password hash, a file write)
// waits in a lane: threads of its own and a bound on what may wait, so that
// a flood is turned away at the door instead of queuing without end and
// delaying everyone behind it. Each kind of slow work has its own lane, so
// a flood of one kind never delays another.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace velto::http {

struct LaneLimits {
  unsigned threads = 1;
  std::size_t max_jobs = 64;           // running and waiting together
  std::size_t max_jobs_per_peer = 0;   // the same for one peer address; 0: no bound
};

// File work: settings, profiles, pairing and relay writes.
inline constexpr LaneLimits blocking_lane_limits{.threads = 2, .max_jobs = 512};
// Argon2id hashing (19 MiB, 2 passes each): one processor at most. One
// address gets no more than two hashes in flight, so a flood from it leaves
// room for the others. (Running these below the workers' priority was
// tried: on a busy machine a hash then waited seconds, and a flood from
// several addresses kept the lane full for as long.)
inline constexpr LaneLimits hashing_lane_limits{.threads = 1, .max_jobs = 8, .max_jobs_per_peer = 2};

class Lane {
 public:
  enum class Admission { taken, full, peer_busy };

  explicit Lane(LaneLimits limits);
  ~Lane();  // joins
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // What a job hands on once it has left the lane (an answer to deliver).
  using Then = std::move_only_function<void()>;

  // Runs `job` on one of the lane's threads, or refuses it at once. The job
  // is counted out before its `Then` runs, so the answer cannot reach the
  // peer while its place still looks taken.
  Admission post(const boost::asio::ip::address& peer, std::move_only_function<Then()> job);

  // Jobs admitted and not yet finished.
  std::size_t jobs() const;

  // Internal work the process itself starts (start-up files, TLS set-up)
  // goes here directly, outside the bound.
  boost::asio::thread_pool& pool() { return pool_; }

  void join() { pool_.join(); }

 private:
  void done(const boost::asio::ip::address& peer);

  const LaneLimits limits_;
  boost::asio::thread_pool pool_;
  mutable std::mutex mutex_;
  std::size_t jobs_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_peer_;
};

}  // namespace velto::http
