#include "http/buffer_budget.hpp"

namespace velto::http {

std::size_t BufferBudget::held(const Peer& peer) const {
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? 0 : it->second;
}

bool BufferBudget::fits(const Peer& peer, std::size_t n) const {
  return in_use_ + n <= limit_ && held(peer) + n <= per_peer_;
}

bool BufferBudget::try_take(const Peer& peer, std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!fits(peer, n)) return false;
  in_use_ += n;
  if (n > 0) by_peer_[peer] += n;
  return true;
}

void BufferBudget::take(const Peer& peer, std::size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  in_use_ += n;
  by_peer_[peer] += n;
}

void BufferBudget::give_back(const Peer& peer, std::size_t n) {
  if (n == 0) return;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= n;
    auto it = by_peer_.find(peer);
    if (it != by_peer_.end()) {
      it->second -= n;
      if (it->second == 0) by_peer_.erase(it);
    }
    // Only waiters these bytes let in: those of an address at its share
    // sleep on while others give back.
    std::erase_if(waiting_, [&](Waiter& w) {
      if (!fits(w.peer, w.n)) return false;
      woken.push_back(std::move(w.wake));
      return true;
    });
  }
  for (auto& wake : woken) wake();
}

bool BufferBudget::spent(const Peer& peer) const {
  std::lock_guard lock(mutex_);
  return in_use_ >= limit_ || held(peer) >= per_peer_;
}

void BufferBudget::when_free(const Peer& peer, std::size_t n, std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!fits(peer, n)) {
      waiting_.push_back({peer, n, std::move(wake)});
      return;
    }
  }
  wake();
}

std::size_t BufferBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t BufferBudget::held_by(const Peer& peer) const {
  std::lock_guard lock(mutex_);
  return held(peer);
}

std::shared_ptr<BufferBudget> process_buffer_budget() {
  static const auto budget = std::make_shared<BufferBudget>(process_buffer_limit, process_buffer_per_peer);
  return budget;
}

}  // namespace velto::http
