#include "http/lane.hpp"

#include <boost/asio/post.hpp>

namespace velto::http {

Lane::Lane(LaneLimits limits) : limits_(limits), pool_(limits.threads ? limits.threads : 1) {}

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
