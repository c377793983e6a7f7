/*
 * add() files a job by standing, and schedule() keeps at most one run() posted that has not begun.
 * run() draws jobs through next() until its slice is spent or nothing waits. mutex_ guards the
 * queues and flags but is released around each job, so a job may itself call add().
 */
#include "http/turns.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "admission/policy.hpp"

namespace velto::http::detail {

Turns::Turns(boost::asio::execution_context& context)
    : service(context),
      io_(static_cast<boost::asio::io_context&>(context)),
      slice_(admission::policy::worker_turns_slice) {}

void Turns::pace(Clock::duration slice, Clock::time_point (*now)()) {
  std::lock_guard lock(mutex_);
  slice_ = slice;
  now_ = now;
}

// queue_of() enters the address in the order when its queue is empty, so a job must follow at
// once: take() calls front() unchecked.
void Turns::Holder::add(admission::HolderKey address, Job job) { queue_of(address).push_back(std::move(job)); }

Turns::Job Turns::Holder::take() {
  return Ring::take([](std::deque<Job>& jobs) {
    Job job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  });
}

void Turns::Round::add(admission::HolderKey holder, admission::HolderKey address, Job job) {
  queue_of(holder).add(address, std::move(job));
}

// If A has two jobs at a1 and one at a2, and B has one, the turns go a1, B, a2, a1.
Turns::Job Turns::Round::take() {
  return Ring::take([](Holder& holder) { return holder.take(); });
}

void Turns::add(admission::Standing standing, admission::HolderKey holder, Job job, admission::HolderKey address) {
  std::lock_guard lock(mutex_);
  switch (standing) {
    case admission::Standing::pc:
      pc_.push_back(std::move(job));
      break;
    case admission::Standing::known:
      known_.add(holder, address, std::move(job));
      break;
    case admission::Standing::stranger:
      strangers_.add(holder, address, std::move(job));
      break;
  }
  ++waiting_;
  schedule();
}

std::size_t Turns::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void Turns::schedule() {
  if (scheduled_ || waiting_ == 0) return;
  scheduled_ = true;
  boost::asio::post(io_, [this] { run(); });
}

Turns::Job Turns::next() {
  // Returning before the decrement keeps the unsigned count from wrapping, and the empty job ends
  // run().
  if (waiting_ == 0) return {};
  --waiting_;
  if (!pc_.empty()) {
    Job job = std::move(pc_.front());
    pc_.pop_front();
    return job;
  }
  // Known holders and strangers alternate, so a first pairer's flood
  // cannot keep a new phone's page waiting, nor strangers a paired phone.
  const bool known = !known_.empty() && (known_next_ || strangers_.empty());
  // With K1 and K2 known and S1 a stranger, the order is K1, S1, K2.
  known_next_ = !known;
  return known ? known_.take() : strangers_.take();
}

void Turns::run() {
  std::unique_lock lock(mutex_);
  // Cleared before the jobs, so an add() from one of them posts another run(); if this run empties
  // the queues first, that one simply returns.
  scheduled_ = false;
  const auto until = now_() + slice_;
  for (;;) {
    Job job = next();
    if (!job) return;
    ++turn_;
    lock.unlock();
    job();
    lock.lock();
    if (now_() >= until) break;
  }
  // The rest waits behind what the worker has ready meanwhile.
  schedule();
}

void Turns::shutdown() {
  // The jobs hold their connections: they go with the worker, unrun.
  std::deque<Job> pc;
  // These outlive the locked block, so the jobs are destroyed with mutex_ free; a destructor
  // reaching add() would otherwise deadlock.
  Round known, strangers;
  {
    std::lock_guard lock(mutex_);
    pc.swap(pc_);
    std::swap(known, known_);
    std::swap(strangers, strangers_);
    waiting_ = 0;
  }
}

}  // namespace velto::http::detail
