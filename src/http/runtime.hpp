// The asynchronous runtime: one worker thread per processor the process may
// run on, each running an io_context of its own, and two lanes for work that
// must not run on a worker: file work (and TLS configuration parsing) in the
// blocking lane, password hashing in a lane of its own.
//
// Connections are spread over the workers round-robin and stay on theirs, so
// a connection's handlers never run in parallel and no worker contends for
// another's queue. (One io_context shared by all workers serialises every
// completion through one scheduler lock: on loopback it reached half of
// nginx's HTTP/1.1 throughput with four workers.)
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "admission/lane.hpp"

namespace velto::http {

// How many processors the process may use at once: those of its affinity
// mask (taskset, cpusets), no more than its cgroup CPU quota allows, at
// least one. More workers than that only take turns on the same processors.
unsigned usable_processors();

// The tightest CPU quota of the process's cgroup and its ancestors (cgroup v2
// cpu.max, v1 cpu.cfs_quota_us), in processors rounded up; nothing when
// unlimited or unknown. `proc_self` holds the process's `cgroup` and
// `mountinfo`; mount points are read below `root`.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& proc_self = "/proc/self",
                                         const std::filesystem::path& root = "/");

// Raises the soft limit of open descriptors to the hard limit, so that the
// connection cap (admission/connection_slots.hpp), not EMFILE, decides how many
// connections are held; the cap is read from the limit afterwards. Call it
// before the first server starts.
void raise_open_file_limit();

class Runtime {
 public:
  // 0 workers: one per usable processor.
  explicit Runtime(unsigned workers = 0, admission::LaneLimits blocking = admission::blocking_lane_limits,
                   admission::LaneLimits hashing = admission::hashing_lane_limits);
  ~Runtime();  // stops every worker and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's context: listeners, timers and other tasks.
  boost::asio::io_context& io() { return *contexts_.front(); }
  // The next worker's context, round-robin: where a new connection lives.
  boost::asio::io_context& next_io();
  // The blocking lane's threads, for the process's own work (no bound).
  boost::asio::thread_pool& blocking() { return blocking_.pool(); }
  admission::Lane& blocking_lane() { return blocking_; }
  admission::Lane& hashing_lane() { return hashing_; }
  unsigned workers() const { return static_cast<unsigned>(contexts_.size()); }

  void stop();
  // Stops the workers and waits until they and both lanes are done: from
  // then on no handler runs and no connection changes anything.
  void finish();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
  admission::Lane blocking_;
  admission::Lane hashing_;
};

}  // namespace velto::http
