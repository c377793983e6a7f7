#include "admission/connection_slots.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace velto::admission {
namespace {

Connection::Clock::rep now_rep() {
  return Connection::Clock::now().time_since_epoch().count();
}

}  // namespace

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
  limits.per_address = std::min(limits.per_address, limits.total);
  limits.strangers = std::min(limits.strangers, limits.total / 4 * 3);
  return limits;
}

std::shared_ptr<ConnectionSlots> process_connection_slots() {
  static const auto slots = std::make_shared<ConnectionSlots>(default_connection_limits());
  return slots;
}

Connection::Connection(std::shared_ptr<ConnectionSlots> slots, Address address, Standing standing)
    : slots_(std::move(slots)), address_(address), standing_(standing), last_active_(now_rep()) {}

Connection::~Connection() {
  if (slots_) slots_->release(*this);
}

void Connection::prove(Standing standing) {
  Standing was = this->standing();
  if (standing >= was) return;
  if (slots_) {
    slots_->proven(*this, was, standing);
  } else {
    standing_.store(standing, std::memory_order_relaxed);
  }
}

void Connection::request_began() {
  in_progress_.fetch_add(1, std::memory_order_relaxed);
  last_active_.store(now_rep(), std::memory_order_relaxed);
}

void Connection::request_ended() {
  last_active_.store(now_rep(), std::memory_order_relaxed);
  in_progress_.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::on_evict(std::function<void()> end) {
  std::unique_lock lock(evict_mutex_);
  if (evicted_) {
    lock.unlock();
    if (end) end();
    return;
  }
  end_ = std::move(end);
}

bool Connection::evicted() const {
  std::lock_guard lock(evict_mutex_);
  return evicted_;
}

Connection::Clock::duration Connection::idle_limit(Clock::duration normal) const {
  if (standing() != Standing::stranger || !slots_) return normal;
  const double share = static_cast<double>(slots_->limits().strangers);
  const double fill = share > 0 ? static_cast<double>(slots_->strangers()) / share : 1.0;
  if (fill <= 0.5) return normal;
  const auto floor = std::min<Clock::duration>(normal, policy::stranger_idle_floor);
  const double left = std::max(0.0, (1.0 - fill) / 0.5);  // 1 at half the share, 0 at all of it
  return floor + std::chrono::duration_cast<Clock::duration>((normal - floor) * left);
}

std::shared_ptr<Connection> ConnectionSlots::admit(const Address& address) {
  const Standing standing = standing_of_(address);
  auto connection = std::make_shared<Connection>(shared_from_this(), address, standing);
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(mutex_);
    if (standing != Standing::pc) {
      auto it = per_address_.find(address);
      if (it != per_address_.end() && it->second >= limits_.per_address) {
        connection->slots_ = nullptr;
        return nullptr;
      }
    }
    const bool stranger = standing == Standing::stranger;
    while (open_ >= limits_.total || (stranger && strangers_.load(std::memory_order_relaxed) >= limits_.strangers)) {
      // A stranger's newcomer ends another's connection only when its own
      // address holds fewer: one that holds the most is turned away at once,
      // so a flood's new connections cost an accept, not a session.
      const std::size_t mine = stranger ? count_of(address) : 0;
      if (stranger && mine >= most_from_one_address()) {
        connection->slots_ = nullptr;
        return nullptr;
      }
      Connection* victim = evict_one(stranger ? mine + 1 : 0);
      if (!victim) {
        connection->slots_ = nullptr;
        return nullptr;
      }
      std::lock_guard victim_lock(victim->evict_mutex_);
      victim->evicted_ = true;
      if (victim->end_) ends.push_back(std::move(victim->end_));
    }
    ++open_;
    if (stranger) strangers_.fetch_add(1, std::memory_order_relaxed);
    if (standing != Standing::pc) ++per_address_[address];
    connection->listed_ = listed_.insert(listed_.end(), connection.get());
    connection->counted_ = true;
  }
  for (auto& end : ends) end();
  return connection;
}

std::size_t ConnectionSlots::count_of(const Address& address) const {
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

std::size_t ConnectionSlots::most_from_one_address() const {
  std::size_t most = 0;
  for (const auto& [address, count] : per_address_) most = std::max(most, count);
  return most;
}

Connection* ConnectionSlots::evict_one(std::size_t from_at_least) {
  // The address with the most connections gives first, so that a newcomer
  // from elsewhere is not ended for another's flood; within it the one idle
  // longest, a busy one only when none is idle.
  struct Rank {
    std::size_t from_address = 0;
    bool idle = false;
    Connection::Clock::rep active = 0;
    bool before(const Rank& other) const {
      if (from_address != other.from_address) return from_address > other.from_address;
      if (idle != other.idle) return idle;
      return active < other.active;
    }
  };
  Connection* best = nullptr;
  Rank best_rank;
  for (Connection* c : listed_) {
    if (c->standing() != Standing::stranger) continue;
    auto count = per_address_.find(c->address_);
    Rank rank{count == per_address_.end() ? 0 : count->second, c->idle(),
              c->last_active_.load(std::memory_order_relaxed)};
    if (!best || rank.before(best_rank)) {
      best = c;
      best_rank = rank;
    }
  }
  if (best && best_rank.from_address < from_at_least) return nullptr;
  if (best) {
    uncount(*best);
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  return best;
}

void ConnectionSlots::uncount(Connection& connection) {
  if (!connection.counted_) return;
  connection.counted_ = false;
  listed_.erase(connection.listed_);
  --open_;
  const Standing standing = connection.standing();
  if (standing == Standing::stranger) strangers_.fetch_sub(1, std::memory_order_relaxed);
  if (standing_of_(connection.address_) != Standing::pc) {
    auto it = per_address_.find(connection.address_);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
}

void ConnectionSlots::release(Connection& connection) {
  std::lock_guard lock(mutex_);
  uncount(connection);
}

void ConnectionSlots::proven(Connection& connection, Standing from, Standing to) {
  std::lock_guard lock(mutex_);
  // Compared again under the lock: two requests may prove at once.
  if (connection.standing() != from) {
    if (to >= connection.standing()) return;
    from = connection.standing();
  }
  connection.standing_.store(to, std::memory_order_relaxed);
  if (connection.counted_ && from == Standing::stranger) strangers_.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t ConnectionSlots::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionSlots::open_from(const Address& address) const {
  std::lock_guard lock(mutex_);
  if (standing_of_(address) == Standing::pc) {
    return static_cast<std::size_t>(
        std::count_if(listed_.begin(), listed_.end(), [&](const Connection* c) { return c->address() == address; }));
  }
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace velto::admission
