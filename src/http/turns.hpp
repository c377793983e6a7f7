// A worker's connections take turns by who holds them, not one by one. Each
// connection's turn is bounded (a read's worth of input), but a holder with
// a thousand connections would otherwise get a thousand turns for each one
// OBS or a phone gets. So a connection's input is not handled when its read
// completes: it is queued under its holder, and the worker takes one turn at
// a time, the PC's first, then known holders and strangers alternately, each
// class round robin by holder (a stranger's group, a known proof) and within
// a holder by address, so a phone inside a flood's /64 waits for one job of
// each of the flood's addresses, not for all of their jobs. After a
// slice of turns every other completion the worker has ready runs, which is
// how a newcomer's input gets queued ahead of a flood's next turn.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "admission/connection_slots.hpp"

namespace velto::http::detail {

class Turns final : public boost::asio::execution_context::service {
 public:
  using Job = std::move_only_function<void()>;
  using key_type = Turns;
  static inline boost::asio::execution_context::id id;

  explicit Turns(boost::asio::execution_context& context);

  // The turns of the worker `io` runs.
  static Turns& of(boost::asio::io_context& io) { return boost::asio::use_service<Turns>(io); }

  // Runs `job` on the worker when the turn of `holder` (Connection::holder_key)
  // of `standing` comes, and within the holder that of `address`
  // (Connection::address_key); never at once, so a job queued by a job runs
  // later.
  void add(admission::Standing standing, admission::HolderKey holder, Job job, admission::HolderKey address = {});

  // Jobs waiting for their turn.
  std::size_t waiting() const;
  // The number of the turn running now, on the worker's own thread: work
  // that may take one request a turn tells its turns apart by it.
  std::uint64_t turn() const { return turn_; }

  // How long one run of turns lasts before the worker's other completions,
  // by `now` (tests count turns instead of time). At least one turn runs.
  using Clock = std::chrono::steady_clock;
  void pace(Clock::duration slice, Clock::time_point (*now)() = &Clock::now);

 private:
  // One class's holders with work, in the order their turns come.
  struct KeyHash {
    std::size_t operator()(const admission::HolderKey& k) const {
      return std::hash<std::uint64_t>()(k.high * 0x9e3779b97f4a7c15ULL ^ k.low);
    }
  };
  // Keys with work, in the order their turns come.
  template <class Queue>
  struct Ring {
    std::unordered_map<admission::HolderKey, Queue, KeyHash> queues;
    std::deque<admission::HolderKey> order;
    bool empty() const { return order.empty(); }
    Queue& queue_of(admission::HolderKey key) {
      auto& queue = queues[key];
      if (queue.empty()) order.push_back(key);
      return queue;
    }
    // The next key's job, by `from` its queue; a key with more waits for
    // its next turn behind every other one.
    template <class From>
    Job take(From from) {
      const admission::HolderKey key = order.front();
      order.pop_front();
      auto it = queues.find(key);
      Job job = from(it->second);
      if (it->second.empty()) {
        queues.erase(it);
      } else {
        order.push_back(key);
      }
      return job;
    }
  };
  // One holder's jobs, round robin by address.
  struct Holder : Ring<std::deque<Job>> {
    void add(admission::HolderKey address, Job job);
    Job take();
  };
  struct Round : Ring<Holder> {
    void add(admission::HolderKey holder, admission::HolderKey address, Job job);
    Job take();
  };

  void shutdown() override;
  void schedule();  // under the lock
  Job next();       // under the lock; none when nothing waits
  void run();

  boost::asio::io_context& io_;
  mutable std::mutex mutex_;
  std::deque<Job> pc_;
  Round known_;
  Round strangers_;
  bool known_next_ = true;
  bool scheduled_ = false;
  std::size_t waiting_ = 0;
  std::uint64_t turn_ = 0;  // written by the worker only
  Clock::duration slice_;
  Clock::time_point (*now_)() = &Clock::now;
};

}  // namespace velto::http::detail
