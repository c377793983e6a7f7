#include "admission/lane.hpp"

#include <boost/asio/post.hpp>

namespace velto::admission {

Lane::Lane(LaneLimits limits) : limits_(limits), pool_(limits.threads ? limits.threads : 1) {}

Lane::~Lane() {
  pool_.join();
}

bool Lane::bounded(const Holder& holder) const {
  return limits_.max_jobs_per_address && (limits_.bounds_pc_addresses || holder.standing != Standing::pc);
}

Lane::Admission Lane::post(const Holder& holder, std::move_only_function<Then()> job) {
  const bool bounded_address = bounded(holder);
  {
    std::lock_guard lock(mutex_);
    if (jobs_ >= limits_.max_jobs) return Admission::full;
    if (holder.stranger() && limits_.max_stranger_jobs && stranger_jobs_ >= limits_.max_stranger_jobs) {
      return Admission::full;
    }
    if (bounded_address) {
      auto& mine = per_address_[holder.address];
      if (mine >= limits_.max_jobs_per_address) return Admission::peer_busy;
      ++mine;
    }
    ++jobs_;
    if (holder.stranger()) ++stranger_jobs_;
  }
  boost::asio::post(pool_, [this, holder, job = std::move(job)]() mutable {
    // An exception must not leave a pool thread (that ends the process);
    // a job that throws has its place back and hands nothing on.
    Then then;
    try {
      then = job();
    } catch (...) {
    }
    done(holder);
    if (then) then();
  });
  return Admission::taken;
}

void Lane::done(const Holder& holder) {
  std::lock_guard lock(mutex_);
  --jobs_;
  if (holder.stranger()) --stranger_jobs_;
  if (!bounded(holder)) return;
  auto it = per_address_.find(holder.address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

std::size_t Lane::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

}  // namespace velto::admission
