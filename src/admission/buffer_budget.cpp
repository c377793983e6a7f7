#include "admission/buffer_budget.hpp"

#include <algorithm>

namespace velto::admission {

std::size_t BufferBudget::held(const Address& address) const {
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

bool BufferBudget::fits(const Holder& holder, std::size_t n) const {
  if (in_use_ + n > limits_.total) return false;
  switch (holder.standing) {
    case Standing::pc:
      return held(holder.address) + n <= limits_.per_pc_address;
    case Standing::known:
      return held(holder.address) + n <= limits_.per_address;
    case Standing::stranger:
      return strangers_ + n <= limits_.strangers && held(holder.address) + n <= limits_.per_stranger_address;
  }
  return false;
}

bool BufferBudget::try_take(const Holder& holder, std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!fits(holder, n)) return false;
  if (n == 0) return true;
  in_use_ += n;
  if (holder.stranger()) strangers_ += n;
  by_address_[holder.address] += n;
  return true;
}

void BufferBudget::take(const Holder& holder, std::size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  in_use_ += n;
  if (holder.stranger()) strangers_ += n;
  by_address_[holder.address] += n;
}

void BufferBudget::give_back(const Holder& holder, std::size_t n) {
  if (n == 0) return;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= std::min(in_use_, n);
    if (holder.stranger()) strangers_ -= std::min(strangers_, n);
    auto it = by_address_.find(holder.address);
    if (it != by_address_.end()) {
      it->second -= std::min(it->second, n);
      if (it->second == 0) by_address_.erase(it);
    }
    // Only waiters these bytes let in: those of an address at its share
    // sleep on while others give back.
    std::erase_if(waiting_, [&](Waiter& w) {
      if (!fits(w.holder, w.n)) return false;
      woken.push_back(std::move(w.wake));
      return true;
    });
  }
  for (auto& wake : woken) wake();
}

bool BufferBudget::spent(const Holder& holder) const {
  std::lock_guard lock(mutex_);
  return !fits(holder, 1);
}

BufferBudget::WaitId BufferBudget::when_free(const Holder& holder, std::size_t n, std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!fits(holder, n)) {
      WaitId id = next_wait_++;
      waiting_.push_back({id, holder, n, std::move(wake)});
      return id;
    }
  }
  wake();
  return 0;
}

void BufferBudget::cancel(WaitId id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the last session
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiting_.end()) return;
  dropped = std::move(it->wake);
  waiting_.erase(it);
}

std::size_t BufferBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t BufferBudget::held_by(const Address& address) const {
  std::lock_guard lock(mutex_);
  return held(address);
}

std::size_t BufferBudget::held_by_strangers() const {
  std::lock_guard lock(mutex_);
  return strangers_;
}

std::size_t BufferBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::shared_ptr<BufferBudget> process_buffer_budget() {
  static const auto budget = std::make_shared<BufferBudget>(BufferLimits{});
  return budget;
}

}  // namespace velto::admission
