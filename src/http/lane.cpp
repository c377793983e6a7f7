#include "http/lane.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <latch>

namespace velto::http {
namespace {

// Well below the workers: a hash that waits a little costs a sign-in some
// milliseconds, a worker that waits delays every connection it serves.
constexpr int yielding_niceness = 10;

}  // namespace

Lane::Lane(LaneLimits limits) : limits_(limits), pool_(limits.threads ? limits.threads : 1) {
  if (!limits_.below_workers) return;
  // One job per thread, each held until all have started, so every thread
  // of the pool takes exactly one.
  const unsigned threads = limits_.threads ? limits_.threads : 1;
  std::latch started(threads);
  std::latch lowered(threads);
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(pool_, [&] {
      started.arrive_and_wait();
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), yielding_niceness);
      lowered.count_down();
    });
  }
  lowered.wait();
}

Lane::~Lane() { pool_.join(); }

Lane::Admission Lane::post(const boost::asio::ip::address& peer, std::move_only_function<Then()> job) {
  {
    std::lock_guard lock(mutex_);
    if (jobs_ >= limits_.max_jobs) return Admission::full;
    if (limits_.max_jobs_per_peer) {
      auto& mine = per_peer_[peer];
      if (mine >= limits_.max_jobs_per_peer) return Admission::peer_busy;
      ++mine;
    }
    ++jobs_;
  }
  boost::asio::post(pool_, [this, peer, job = std::move(job)]() mutable {
    // An exception must not leave a pool thread (that ends the process);
    // a job that throws has its place back and hands nothing on.
    Then then;
    try {
      then = job();
    } catch (...) {
    }
    done(peer);
    if (then) then();
  });
  return Admission::taken;
}

void Lane::done(const boost::asio::ip::address& peer) {
  std::lock_guard lock(mutex_);
  --jobs_;
  if (!limits_.max_jobs_per_peer) return;
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

std::size_t Lane::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

}  // namespace velto::http
