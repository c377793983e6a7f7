#include "http/connection_count.hpp"

#include <malloc.h>

namespace velto::http {
namespace {

std::atomic<std::size_t> open_count{0};

detail::TrimPolicy& policy() {
  static detail::TrimPolicy p(32);
  return p;
}

}  // namespace

std::size_t open_connections() {
  return open_count.load(std::memory_order_relaxed);
}

namespace detail {

void TrimPolicy::opened(std::size_t open_now) {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (open_now > peak && !peak_.compare_exchange_weak(peak, open_now, std::memory_order_relaxed)) {
  }
}

bool TrimPolicy::closed(std::size_t open_now) {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (peak >= open_now + min_drop_ && open_now <= peak / 2) {
    // Only the close that restarts the peak trims.
    if (peak_.compare_exchange_weak(peak, open_now, std::memory_order_relaxed)) return true;
  }
  return false;
}

void connection_opened() {
  policy().opened(open_count.fetch_add(1, std::memory_order_relaxed) + 1);
}

void connection_closed() {
  // Every worker's arena: sessions are freed on the worker they ran on.
  if (policy().closed(open_count.fetch_sub(1, std::memory_order_relaxed) - 1)) malloc_trim(0);
}

}  // namespace detail
}  // namespace velto::http
