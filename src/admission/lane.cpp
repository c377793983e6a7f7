#include "admission/lane.hpp"

#include <boost/asio/post.hpp>
#include <algorithm>

namespace velto::admission {

Lane::Lane(LaneLimits limits) : limits_(limits), pool_(limits.threads ? limits.threads : 1) {}

Lane::~Lane() {
  pool_.join();
}

LaneHolder lane_holder(const Holder& holder) {
  switch (holder.standing) {
    case Standing::pc:
      return {Standing::pc};
    case Standing::known:
      // A proof is its own holder wherever it comes from; one without a
      // name (none is made so) falls back on its address.
      if (!holder.identity.empty()) return {Standing::known, {}, holder.identity};
      return {Standing::known, holder.address};
    case Standing::stranger:
      break;
  }
  return {Standing::stranger, stranger_group(holder)};
}

std::size_t Lane::holder_bound(const Holder& holder) const {
  switch (holder.standing) {
    case Standing::pc:
      return limits_.bounds_pc_addresses ? limits_.max_jobs_per_address : 0;
    case Standing::known:
      if (holder.phone() && limits_.max_jobs_per_phone) return limits_.max_jobs_per_phone;
      return limits_.max_jobs_per_known ? limits_.max_jobs_per_known : limits_.max_jobs_per_address;
    case Standing::stranger:
      break;
  }
  return limits_.max_jobs_per_address;
}

Lane::Admission Lane::post(const Holder& holder, Job job) {
  const std::size_t bound = holder_bound(holder);
  const bool pc = holder.standing == Standing::pc, known = holder.standing == Standing::known;
  {
    std::lock_guard lock(mutex_);
    if (jobs_ >= limits_.max_jobs) return Admission::full;
    const std::size_t others_cap = limits_.max_jobs - std::min(limits_.max_jobs, limits_.pc_reserve);
    if (!pc && jobs_ - pc_jobs_ >= others_cap) return Admission::full;
    if (known && limits_.max_known_jobs && known_jobs_ >= limits_.max_known_jobs) return Admission::full;
    // Phones and the rest of the known each within their part of the class.
    const bool phone = holder.phone();
    if (phone && limits_.max_phone_jobs && phone_jobs_ >= limits_.max_phone_jobs) return Admission::full;
    if (known && !phone && limits_.max_session_jobs && known_jobs_ - phone_jobs_ >= limits_.max_session_jobs) {
      return Admission::full;
    }
    if (holder.stranger() && limits_.max_stranger_jobs && stranger_jobs_ >= limits_.max_stranger_jobs) {
      return Admission::full;
    }
    if (bound) {
      auto& mine = per_holder_[lane_holder(holder)];
      if (mine >= bound) return Admission::peer_busy;
      ++mine;
    }
    ++jobs_;
    if (holder.stranger()) ++stranger_jobs_;
    if (known) ++known_jobs_;
    if (phone) ++phone_jobs_;
    if (pc) ++pc_jobs_;
    Waiting waiting{holder, std::move(job)};
    switch (holder.standing) {
      case Standing::pc:
        pc_waiting_.push_back(std::move(waiting));
        break;
      case Standing::known:
        known_waiting_.push_back(std::move(waiting));
        break;
      case Standing::stranger: {
        auto& group = stranger_waiting_[stranger_group(holder)];
        if (group.empty()) stranger_turns_.push_back(stranger_group(holder));
        group.push_back(std::move(waiting));
        break;
      }
    }
    ++queued_;
  }
  // One run per admitted job; each takes whichever job's turn it is then.
  boost::asio::post(pool_, [this] { run_next(); });
  return Admission::taken;
}

Lane::Waiting Lane::take_next() {
  auto pop = [](std::deque<Waiting>& from) {
    Waiting next = std::move(from.front());
    from.pop_front();
    return next;
  };
  --queued_;
  if (!pc_waiting_.empty()) return pop(pc_waiting_);
  if (!known_waiting_.empty()) return pop(known_waiting_);
  Address turn = stranger_turns_.front();
  stranger_turns_.pop_front();
  auto group = stranger_waiting_.find(turn);
  Waiting next = pop(group->second);
  if (group->second.empty()) {
    stranger_waiting_.erase(group);
  } else {
    stranger_turns_.push_back(turn);  // its next job waits for every other group's
  }
  return next;
}

void Lane::run_next() {
  Waiting next;
  {
    std::lock_guard lock(mutex_);
    if (queued_ == 0) return;
    next = take_next();
  }
  // An exception must not leave a pool thread (that ends the process);
  // a job that throws has its place back and hands nothing on.
  Then then;
  try {
    then = next.job();
  } catch (...) {
  }
  next.job = nullptr;  // what the job holds goes before its place is free
  done(next.holder);
  if (then) then();
}

void Lane::done(const Holder& holder) {
  std::lock_guard lock(mutex_);
  --jobs_;
  if (holder.stranger()) --stranger_jobs_;
  if (holder.standing == Standing::known) --known_jobs_;
  if (holder.phone()) --phone_jobs_;
  if (holder.standing == Standing::pc) --pc_jobs_;
  if (!holder_bound(holder)) return;
  auto it = per_holder_.find(lane_holder(holder));
  if (it != per_holder_.end() && --it->second == 0) per_holder_.erase(it);
}

std::size_t Lane::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

std::size_t Lane::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

}  // namespace velto::admission
