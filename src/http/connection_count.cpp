#include "http/connection_count.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

namespace velto::http {
namespace {

std::atomic<std::size_t> open_count{0};

detail::TrimPolicy& policy() {
  static detail::TrimPolicy p(32);
  return p;
}

}  // namespace

std::size_t open_connections() { return open_count.load(std::memory_order_relaxed); }

ConnectionLimits default_connection_limits() {
  // Descriptors kept for what is not a connection: listeners, the log,
  // settings and certificate files, the mDNS responder, the tray.
  constexpr rlim_t reserved = 128;
  ConnectionLimits limits;
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    rlim_t room = nofile.rlim_cur > 2 * reserved ? nofile.rlim_cur - reserved : nofile.rlim_cur / 2;
    limits.total = std::min<std::size_t>(limits.total, static_cast<std::size_t>(room));
  }
  limits.per_peer = std::min(limits.per_peer, limits.total);
  return limits;
}

std::shared_ptr<ConnectionBudget> process_connection_budget() {
  static const auto budget = std::make_shared<ConnectionBudget>(default_connection_limits());
  return budget;
}

ConnectionBudget::Slot& ConnectionBudget::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(peer_);
    budget_ = std::move(other.budget_);
    peer_ = other.peer_;
  }
  return *this;
}

ConnectionBudget::Slot::~Slot() {
  if (budget_) budget_->release(peer_);
}

ConnectionBudget::Slot ConnectionBudget::admit(const boost::asio::ip::address& peer) {
  std::lock_guard lock(mutex_);
  if (open_ >= limits_.total) return {};
  auto& from_peer = per_peer_[peer];
  if (from_peer >= limits_.per_peer) return {};
  ++from_peer;
  ++open_;
  return Slot(shared_from_this(), peer);
}

bool ConnectionBudget::has_room() const {
  std::lock_guard lock(mutex_);
  return open_ < limits_.total;
}

void ConnectionBudget::when_room(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (open_ >= limits_.total) {
      waiting_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

std::size_t ConnectionBudget::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionBudget::open_from(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second;
}

void ConnectionBudget::release(const boost::asio::ip::address& peer) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    --open_;
    auto it = per_peer_.find(peer);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    woken.swap(waiting_);
  }
  for (auto& wake : woken) wake();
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

void connection_opened() { policy().opened(open_count.fetch_add(1, std::memory_order_relaxed) + 1); }

void connection_closed() {
  // Every worker's arena: sessions are freed on the worker they ran on.
  if (policy().closed(open_count.fetch_sub(1, std::memory_order_relaxed) - 1)) malloc_trim(0);
}

}  // namespace detail
}  // namespace velto::http
