// The connections the process holds, and memory given back to the system
// after a burst of them (how many it may hold: admission/connection_slots.hpp):
// once the count has fallen to half of its peak since the last return, the
// allocator's free pages go back (a LAN that once held thousands of
// connections does not keep their memory).
#pragma once

#include <atomic>
#include <cstddef>

namespace velto::http {

// Connections accepted and not yet closed, of every server of the process.
std::size_t open_connections();

namespace detail {

// When a falling count is worth a return: it has dropped to half of its
// peak and by at least `min_drop` connections. The peak then restarts from
// the count, so a burst that drains costs a few returns, not one per close.
class TrimPolicy {
 public:
  explicit TrimPolicy(std::size_t min_drop) : min_drop_(min_drop) {}
  void opened(std::size_t open_now);
  bool closed(std::size_t open_now);  // true: give memory back now

 private:
  std::size_t min_drop_;
  std::atomic<std::size_t> peak_{0};
};

void connection_opened();
void connection_closed();  // may return free memory to the system

}  // namespace detail
}  // namespace velto::http
