/*
 * Counts held bytes in one atomic, so taking needs no lock; the mutex serves the list of waiting
 * callbacks.
 */
#include "http/buffer_budget.hpp"

namespace velto::http {

bool BufferBudget::try_take(std::size_t n) {
  std::size_t used = in_use_.load();
  // A failed exchange reloads used, so the limit is checked against the fresh count.
  do {
    if (used + n > limit_) return false;
  } while (!in_use_.compare_exchange_weak(used, used + n));
  return true;
}

void BufferBudget::take(std::size_t n) { in_use_.fetch_add(n); }

void BufferBudget::give_back(std::size_t n) {
  if (n == 0) return;
  in_use_.fetch_sub(n);
  // Sequentially consistent with when_free: either it sees the bytes back
  // or this sees its wait.
  if (!has_waiters_.load()) return;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiting_);
    has_waiters_.store(false);
  }
  // Run outside the lock, so a callback may call when_free again; no bytes are reserved for it.
  for (auto& wake : woken) wake();
}

void BufferBudget::when_free(std::size_t n, std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    has_waiters_.store(true);
    if (in_use_.load() + n > limit_) {
      waiting_.push_back(std::move(wake));
      return;
    }
    // Lowered only when no earlier waiter still needs it.
    if (waiting_.empty()) has_waiters_.store(false);
  }
  wake();
}

std::shared_ptr<BufferBudget> process_buffer_budget() {
  static const auto budget = std::make_shared<BufferBudget>(process_buffer_limit);
  return budget;
}

}  // namespace velto::http
