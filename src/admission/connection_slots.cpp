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
  // The classes keep their proportions of what the cap leaves.
  const double scale = static_cast<double>(limits.total) / static_cast<double>(policy::connections);
  limits.pc_reserve = static_cast<std::size_t>(static_cast<double>(policy::pc_reserved_connections) * scale);
  limits.known = static_cast<std::size_t>(static_cast<double>(policy::known_connections) * scale);
  limits.strangers = limits.total - limits.pc_reserve - limits.known;
  limits.per_address = std::min(limits.per_address, limits.strangers);
  limits.per_group = std::min(limits.per_group, limits.strangers);
  limits.per_known_holder = std::min(limits.per_known_holder, limits.known);
  return limits;
}

std::shared_ptr<ConnectionSlots> process_connection_slots() {
  static const auto slots = std::make_shared<ConnectionSlots>(default_connection_limits());
  return slots;
}

Connection::Connection(std::shared_ptr<ConnectionSlots> slots, Address address, Standing standing)
    : slots_(std::move(slots)),
      address_(address),
      group_(address_group(address)),
      standing_(standing),
      last_active_(now_rep()) {}

Connection::~Connection() {
  if (slots_) slots_->release(*this);
}

Holder Connection::holder() const {
  std::lock_guard lock(identity_mutex_);
  return {address_, standing(), identity_};
}

void Connection::prove(const Proof& proof) {
  if (standing() == Standing::pc) return;
  if (proof.standing == Standing::stranger && !proof.presented) return;
  if (slots_) {
    slots_->proven(*this, proof);
    return;
  }
  std::lock_guard lock(identity_mutex_);
  standing_.store(proof.standing, std::memory_order_relaxed);
  identity_ = proof.standing == Standing::known ? proof.identity : std::string();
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
  const auto floor = std::min<Clock::duration>(normal, slots_->limits().stranger_idle_floor);
  const double left = std::max(0.0, (1.0 - fill) / 0.5);  // 1 at half the share, 0 at all of it
  return floor + std::chrono::duration_cast<Clock::duration>((normal - floor) * left);
}

std::shared_ptr<Connection> ConnectionSlots::admit(const Address& address, std::optional<uid_t> owner) {
  const Standing standing = standing_at_accept(standing_of_(address), owner, accounts_);
  auto connection = std::make_shared<Connection>(shared_from_this(), address, standing);
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(mutex_);
    bool room = true;
    if (standing == Standing::pc) {
      // The PC may use every slot; past the cap it ends a stranger's.
      while (room && open_ >= limits_.total) {
        Connection* victim = pick(nullptr);
        if (victim) evict(*victim, ends);
        room = victim != nullptr;
      }
    } else {
      room = room_for_stranger(address, connection->group_, ends);
    }
    if (!room) {
      connection->slots_ = nullptr;
    } else {
      ++open_;
      connection->listed_ = listed_.insert(listed_.end(), connection.get());
      connection->counted_ = true;
      if (standing == Standing::stranger) count_stranger(*connection);
    }
  }
  for (auto& end : ends) end();
  return connection->slots_ ? connection : nullptr;
}

bool ConnectionSlots::room_for_stranger(const Address& address, const Address& group,
                                        std::vector<std::function<void()>>& ends) {
  const std::size_t mine = stranger_count(address, group);
  if (mine >= limits_.per_address) return false;
  // Within the newcomer's own group only an address that holds more than
  // the newcomer's gives way: a neighbour in a flooded /64 still gets in,
  // the flood's own newcomers are turned away.
  auto take_from_own_group = [&] {
    Connection* victim = pick(&group);
    if (!victim || victim->address_share_->count <= mine) return false;
    evict(*victim, ends);
    return true;
  };
  while (group_count(group) >= limits_.per_group) {
    if (!take_from_own_group()) return false;
  }
  const std::size_t non_pc_cap = limits_.total > limits_.pc_reserve ? limits_.total - limits_.pc_reserve : 0;
  while (strangers() >= limits_.strangers || open_ >= limits_.total || non_pc() >= non_pc_cap) {
    Connection* victim = pick(nullptr);
    if (!victim) return false;
    if (victim->group_ == group || victim->group_share_->count <= group_count(group)) {
      if (!take_from_own_group()) return false;
    } else {
      evict(*victim, ends);
    }
  }
  return true;
}

Connection* ConnectionSlots::pick(const Address* group) {
  // The group holding the most gives first, so that a newcomer from
  // elsewhere is not ended for another's flood; within it the address
  // holding the most, then the one idle longest (busy only if none is idle).
  // Only stranger connections are counted or ranked.
  auto before = [](const Connection* a, const Connection* b) {
    if (a->group_share_->count != b->group_share_->count) return a->group_share_->count > b->group_share_->count;
    if (a->address_share_->count != b->address_share_->count) {
      return a->address_share_->count > b->address_share_->count;
    }
    if (a->idle() != b->idle()) return a->idle();
    return a->last_active_.load(std::memory_order_relaxed) < b->last_active_.load(std::memory_order_relaxed);
  };
  Connection* best = nullptr;
  auto consider = [&](Connection* c) {
    if (!best || before(c, best)) best = c;
  };
  if (group) {
    auto it = stranger_groups_.find(*group);
    if (it == stranger_groups_.end()) return nullptr;
    for (auto& [address, share] : it->second.addresses) {
      for (Connection* c : share.connections) consider(c);
    }
  } else {
    for (auto& [key, share] : stranger_groups_) {
      for (auto& [address, held] : share.addresses) {
        for (Connection* c : held.connections) consider(c);
      }
    }
  }
  return best;
}

void ConnectionSlots::evict(Connection& victim, std::vector<std::function<void()>>& ends) {
  uncount(victim);
  evictions_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard victim_lock(victim.evict_mutex_);
  victim.evicted_ = true;
  if (victim.end_) ends.push_back(std::move(victim.end_));
}

std::size_t ConnectionSlots::stranger_count(const Address& address, const Address& group) const {
  auto g = stranger_groups_.find(group);
  if (g == stranger_groups_.end()) return 0;
  auto a = g->second.addresses.find(address);
  return a == g->second.addresses.end() ? 0 : a->second.count;
}

std::size_t ConnectionSlots::group_count(const Address& group) const {
  auto g = stranger_groups_.find(group);
  return g == stranger_groups_.end() ? 0 : g->second.count;
}

void ConnectionSlots::count_stranger(Connection& connection) {
  auto& group = stranger_groups_[connection.group_];
  auto& address = group.addresses[connection.address_];
  connection.in_address_ = address.connections.insert(address.connections.end(), &connection);
  connection.group_share_ = &group;
  connection.address_share_ = &address;
  ++address.count;
  ++group.count;
  strangers_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(connection.identity_mutex_);
  connection.standing_.store(Standing::stranger, std::memory_order_relaxed);
  connection.identity_.clear();
}

void ConnectionSlots::uncount_stranger(Connection& connection) {
  auto group = stranger_groups_.find(connection.group_);
  if (group == stranger_groups_.end()) return;
  auto address = group->second.addresses.find(connection.address_);
  if (address == group->second.addresses.end()) return;
  address->second.connections.erase(connection.in_address_);
  --address->second.count;
  --group->second.count;
  strangers_.fetch_sub(1, std::memory_order_relaxed);
  if (address->second.count == 0) group->second.addresses.erase(address);
  if (group->second.count == 0) stranger_groups_.erase(group);
}

void ConnectionSlots::count_known(Connection& connection, std::string identity) {
  ++known_holders_[identity];
  ++known_;
  std::lock_guard lock(connection.identity_mutex_);
  connection.standing_.store(Standing::known, std::memory_order_relaxed);
  connection.identity_ = std::move(identity);
}

void ConnectionSlots::uncount_known(Connection& connection) {
  std::string identity;
  {
    std::lock_guard lock(connection.identity_mutex_);
    identity = connection.identity_;
  }
  auto it = known_holders_.find(identity);
  if (it != known_holders_.end() && --it->second == 0) known_holders_.erase(it);
  --known_;
}

void ConnectionSlots::uncount(Connection& connection) {
  if (!connection.counted_) return;
  connection.counted_ = false;
  listed_.erase(connection.listed_);
  --open_;
  switch (connection.standing()) {
    case Standing::stranger:
      uncount_stranger(connection);
      break;
    case Standing::known:
      uncount_known(connection);
      break;
    case Standing::pc:
      break;
  }
}

void ConnectionSlots::release(Connection& connection) {
  std::lock_guard lock(mutex_);
  uncount(connection);
}

void ConnectionSlots::proven(Connection& connection, const Proof& proof) {
  std::lock_guard lock(mutex_);
  if (!connection.counted_) return;  // ended for a newcomer: its slot is another's
  const Standing was = connection.standing();
  if (was == Standing::pc) return;
  if (proof.standing != Standing::known) {
    if (was == Standing::known && proof.presented) {
      uncount_known(connection);
      count_stranger(connection);
    }
    return;
  }
  if (was == Standing::known) {
    std::lock_guard identity_lock(connection.identity_mutex_);
    if (connection.identity_ == proof.identity) return;
  }
  auto held = known_holders_.find(proof.identity);
  const std::size_t holder_has = held == known_holders_.end() ? 0 : held->second;
  const bool room = holder_has < limits_.per_known_holder && (was == Standing::known || known_ < limits_.known);
  if (was == Standing::known) {
    uncount_known(connection);
    if (!room) {
      count_stranger(connection);
      return;
    }
  } else {
    if (!room) return;  // past the holder's bound: counted as a stranger's
    uncount_stranger(connection);
  }
  count_known(connection, proof.identity);
}

void ConnectionSlots::withdraw(const std::function<bool(std::string_view identity)>& ended) {
  std::lock_guard lock(mutex_);
  for (Connection* c : listed_) {
    if (c->standing() != Standing::known) continue;
    std::string identity;
    {
      std::lock_guard identity_lock(c->identity_mutex_);
      identity = c->identity_;
    }
    if (!ended(identity)) continue;
    uncount_known(*c);
    count_stranger(*c);
  }
}

std::size_t ConnectionSlots::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionSlots::open_from(const Address& address) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(listed_.begin(), listed_.end(), [&](const Connection* c) { return c->address() == address; }));
}

std::size_t ConnectionSlots::busy() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(listed_.begin(), listed_.end(), [](const Connection* c) { return !c->idle(); }));
}

std::size_t ConnectionSlots::known() const {
  std::lock_guard lock(mutex_);
  return known_;
}

std::size_t ConnectionSlots::held_by(std::string_view identity) const {
  std::lock_guard lock(mutex_);
  auto it = known_holders_.find(identity);
  return it == known_holders_.end() ? 0 : it->second;
}

}  // namespace velto::admission
