/*
 * Grants, moves and takes back places for open connections, deciding under one mutex who gets in
 * and who is ended to make room. admit() builds a Connection, makes room by evicting strangers if
 * it must, and either lists and counts it or returns null; the Connection's destructor gives the
 * place back. In between, proofs move it between the known and stranger counts, and request starts
 * and ends move a stranger within the shedding order. That order lives in two levels of sets,
 * addresses within a group and groups overall, sorted by copied ranks, so a share has to be
 * unfiled before its counts or lists change and filed again after. Eviction callbacks are
 * collected under the mutex and run once it is released.
 */
#include "admission/connection_slots.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velto::admission {

// Shed first: the one holding the most places, then the one whose first
// connection is idle, then the one idle (or busy) longest.
bool AddressRank::operator()(const AddressShare* a, const AddressShare* b) const {
  // Compares the ranked_ copies made by file(), not the live count and lists: a set finds an
  // element by its order, so a key that changed while filed could no longer be found or erased.
  if (a->ranked_count != b->ranked_count) return a->ranked_count > b->ranked_count;
  if (a->ranked_idle != b->ranked_idle) return a->ranked_idle;
  if (a->ranked_since != b->ranked_since) return a->ranked_since < b->ranked_since;
  // Order numbers are handed out once, so two different shares never compare equal; the set would
  // otherwise take the second for a duplicate and drop it.
  return a->order < b->order;
}

// The first_ fields are file_group()'s copy of the rank of the group's leading address. Groups of
// 8 places each are therefore told apart by their largest address: one holding 6 sorts before one
// holding 4.
bool GroupRank::operator()(const GroupShare* a, const GroupShare* b) const {
  if (a->ranked_count != b->ranked_count) return a->ranked_count > b->ranked_count;
  if (a->first_count != b->first_count) return a->first_count > b->first_count;
  if (a->first_idle != b->first_idle) return a->first_idle;
  if (a->first_since != b->first_since) return a->first_since < b->first_since;
  return a->order < b->order;
}

// When getrlimit fails or reports no limit, the policy's total stands and the scale below is 1.
ConnectionLimits default_connection_limits() {
  // Descriptors kept for what is not a connection: listeners, the log,
  // settings and certificate files, the mDNS responder, the tray.
  constexpr rlim_t reserved = 128;
  ConnectionLimits limits;
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    // With a limit of 1024 this leaves 896 for connections; with 200 it leaves 100. Halving at or
    // below 256 keeps the unsigned subtraction from wrapping or leaving next to nothing, and both
    // forms meet at 256, which gives 128.
    rlim_t room = nofile.rlim_cur > 2 * reserved ? nofile.rlim_cur - reserved : nofile.rlim_cur / 2;
    limits.total = std::min<std::size_t>(limits.total, static_cast<std::size_t>(room));
  }
  // The classes keep their proportions of what the cap leaves.
  const double scale = static_cast<double>(limits.total) / static_cast<double>(policy::connections);
  limits.pc_reserve = static_cast<std::size_t>(static_cast<double>(policy::pc_reserved_connections) * scale);
  limits.known = static_cast<std::size_t>(static_cast<double>(policy::known_connections) * scale);
  // The other two are rounded down, so strangers take the remainder and the three sum to the total
  // exactly. This relies on the policy's PC and known parts together not exceeding its total, as
  // the subtraction is unsigned.
  limits.strangers = limits.total - limits.pc_reserve - limits.known;
  // The bounds for one holder are not scaled, just cut to the class they sit in, so a small
  // descriptor limit does not shrink them before it has to.
  limits.per_address = std::min(limits.per_address, limits.strangers);
  limits.per_group = std::min(limits.per_group, limits.strangers);
  limits.sessions = static_cast<std::size_t>(static_cast<double>(policy::session_connections) * scale);
  limits.phones = static_cast<std::size_t>(static_cast<double>(policy::phone_connections) * scale);
  limits.per_known_holder = std::min(limits.per_known_holder, limits.sessions);
  limits.per_phone = std::min(limits.per_phone, limits.phones);
  return limits;
}

std::shared_ptr<ConnectionSlots> process_connection_slots() {
  // Built on the first call, with thread-safe static initialization; the descriptor limit is read
  // then and a later change to it has no effect on these slots.
  static const auto slots = std::make_shared<ConnectionSlots>(default_connection_limits());
  return slots;
}

namespace {

// Connections opened together must not all reach a shrunk idle deadline
// together: closing thousands at once stalls every other connection of the
// workers. Each takes the next point of an even spread over [1, 1.5).
double next_idle_spread() {
  static std::atomic<std::uint32_t> opened{0};
  constexpr double golden = 0.6180339887498949;
  // Relaxed order is enough because callers need distinct numbers and nothing else. Numbers 0, 1,
  // 2 and 3 give about 1.0, 1.31, 1.12 and 1.43, so neighbours in time land far apart.
  double step = static_cast<double>(opened.fetch_add(1, std::memory_order_relaxed)) * golden;
  return 1.0 + 0.5 * (step - std::floor(step));
}

// An IPv4 address as its IPv4-mapped IPv6 form, so the same host's two forms
// are one key.
HolderKey key_of(const Address& group) {
  auto bytes = group.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, group.to_v4()).to_bytes()
                             : group.to_v6().to_bytes();
  HolderKey key;
  for (int i = 0; i < 8; ++i) {
    key.high = key.high << 8 | bytes[i];
    key.low = key.low << 8 | bytes[8 + i];
  }
  return key;
}

}  // namespace

// Members are initialized in the order the class declares them, and the group and both keys are
// computed from members before them. Moving address_ or account_ below those would read them
// uninitialized; account_ is used rather than the parameter, which has been moved from by then.
Connection::Connection(std::shared_ptr<ConnectionSlots> slots, Address address, Standing standing,
                       std::size_t places, std::string account)
    : slots_(std::move(slots)),
      address_(address),
      account_(std::move(account)),
      group_(stranger_group({address, Standing::stranger, account_})),
      group_key_(key_of(group_)),
      address_key_(key_of(address_)),
      standing_(standing),
      places_(places),
      idle_spread_(next_idle_spread()) {}

Connection::~Connection() {
  // Null for a connection that was refused or built without slots. Waiting for the slots' lock
  // here is what keeps the raw pointers in their lists valid for whoever holds that lock.
  if (slots_) slots_->release(*this);
}

Holder Connection::holder() const {
  std::lock_guard lock(identity_mutex_);
  // Read under the identity lock because count_known() and count_stranger() change standing and
  // identity together under it, so the pair returned always matches.
  const Standing now = standing();
  return {address_, now, now == Standing::stranger ? account_ : identity_};
}

HolderKey Connection::holder_key() const {
  switch (standing()) {
    case Standing::pc:
      return {};
    case Standing::known: {
      std::lock_guard lock(identity_mutex_);
      return {std::hash<std::string>()(identity_), 0};
    }
    case Standing::stranger:
      break;
  }
  return group_key_;
}

void Connection::prove(const Proof& proof) {
  if (standing() == Standing::pc) return;
  // A request without any proof leaves here before taking the slots' lock.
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
  // Counted for every standing, since a known connection can become a stranger with requests
  // running and count_stranger() then asks idle(). It also comes before active(), which files the
  // connection by the new value.
  in_progress_.fetch_add(1, std::memory_order_relaxed);
  // Only strangers are ranked for shedding: the PC's and known requests take no lock.
  if (slots_ && standing() == Standing::stranger) slots_->active(*this);
}

void Connection::request_ended() {
  in_progress_.fetch_sub(1, std::memory_order_relaxed);
  if (slots_ && standing() == Standing::stranger) slots_->active(*this);
}

void Connection::on_evict(std::function<void()> end) {
  std::unique_lock lock(evict_mutex_);
  if (evicted_) {
    // The callback runs unlocked, as it may well call back into evicted() or on_evict(), which
    // take this same mutex.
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
  // An empty share counts as full, which avoids dividing by zero and gives the shortest deadline.
  const double fill = share > 0 ? static_cast<double>(slots_->strangers()) / share : 1.0;
  if (fill <= 0.5) return normal;
  // A normal deadline already below the floor is kept, not raised to it.
  const auto floor = std::min<Clock::duration>(normal, slots_->limits().stranger_idle_floor);
  // Fill can pass 1, because a connection that falls back to stranger is counted without a limit
  // check; the clamp then holds the deadline at the floor.
  const double left = std::max(0.0, (1.0 - fill) / 0.5);  // 1 at half the share, 0 at all of it
  // For a normal of 60 s, a floor of 10 s and strangers at 75 of 100 places, left is 0.5 and this
  // gives 35 s; a spread of 1.2 then makes it 42 s.
  const auto shrunk = floor + std::chrono::duration_cast<Clock::duration>((normal - floor) * left);
  return std::min<Clock::duration>(normal, std::chrono::duration_cast<Clock::duration>(shrunk * idle_spread_));
}

std::shared_ptr<Connection> ConnectionSlots::admit(const Address& address, std::optional<uid_t> owner, bool tls) {
  const Standing address_says = standing_of_(address);
  const Standing standing = standing_at_accept(address_says, owner, accounts_);
  // At least one place even if the limits say zero: a stranger counted with none would not be
  // filed by file() and could never be picked. The number is kept for the PC and known too, though
  // it is charged just while the connection is a stranger.
  const std::size_t places = tls ? std::max<std::size_t>(1, limits_.tls_places) : 1;
  // Another account on this computer, by the kernel's word.
  std::string account = address_says == Standing::pc && standing == Standing::stranger ? local_account(owner) : "";
  // shared_from_this() requires the slots to be owned by a shared_ptr. The connection is declared
  // outside the locked block so that a refused one is destroyed after the lock is gone.
  auto connection =
      std::make_shared<Connection>(shared_from_this(), address, standing, places, std::move(account));
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(mutex_);
    bool room = true;
    if (standing == Standing::pc) {
      // The PC may use every slot; past the cap it ends a stranger's.
      while (room && open_ >= limits_.total) {
        // Each eviction lowers open_ by one, so the loop ends with a free slot or with no stranger
        // left, in which case even the PC is refused.
        Connection* victim = pick(nullptr);
        if (victim) evict(*victim, ends);
        room = victim != nullptr;
      }
    } else {
      room = room_for_stranger(address, connection->group_, places, ends);
    }
    if (!room) {
      // Without slots the destructor releases nothing, which is right for a connection that was
      // never counted, and the null also marks the refusal for the return below.
      connection->slots_ = nullptr;
    } else {
      ++open_;
      connection->listed_ = listed_.insert(listed_.end(), connection.get());
      connection->counted_ = true;
      if (standing == Standing::stranger) count_stranger(*connection);
    }
  }
  // Run after unlocking: a callback that destroys its connection reaches release(), which takes
  // the same non-recursive mutex. They run on refusal as well, since room_for_stranger() may have
  // evicted some before giving up.
  for (auto& end : ends) end();
  return connection->slots_ ? connection : nullptr;
}

bool ConnectionSlots::room_for_stranger(const Address& address, const Address& group, std::size_t places,
                                        std::vector<std::function<void()>>& ends) {
  // Stays correct through the loops below: a victim is either from another group or from an
  // address holding more than this, so never from the newcomer's own.
  const std::size_t mine = stranger_count(address, group);
  if (mine + places > limits_.per_address) return false;
  // Within the newcomer's own group only an address that holds more than
  // the newcomer's gives way: a neighbour in a flooded /64 still gets in,
  // the flood's own newcomers are turned away.
  auto take_from_own_group = [&] {
    Connection* victim = pick(&group);
    // With a group bound of 8, A holding 6 and B 2, a plain newcomer from B ends one of A's,
    // giving 5 and 3; the next makes it 4 and 4, and a third from B is refused.
    if (!victim || victim->address_share_->count <= mine) return false;
    evict(*victim, ends);
    return true;
  };
  while (group_count(group) + places > limits_.per_group) {
    if (!take_from_own_group()) return false;
  }
  // The comparison guards the unsigned subtraction when the reserve is as large as the total.
  const std::size_t non_pc_cap = limits_.total > limits_.pc_reserve ? limits_.total - limits_.pc_reserve : 0;
  // Three separate bounds: strangers are measured in places, the other two in connections. The
  // total needs its own check because the PC may exceed its reserve: with 100 slots and 10
  // reserved, 40 PC and 60 other connections fill everything while the others are still below
  // their 90.
  while (strangers() + places > limits_.strangers || open_ >= limits_.total || non_pc() >= non_pc_cap) {
    Connection* victim = pick(nullptr);
    if (!victim) return false;
    // The first victim comes from the largest group. If that group is the newcomer's or no larger,
    // taking from it would be unfair to a smaller holder, so the newcomer may just displace a
    // larger address in its own group.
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
  const GroupShare* share = nullptr;
  if (group) {
    auto it = stranger_groups_.find(*group);
    if (it != stranger_groups_.end()) share = &it->second;
  } else if (!ranked_groups_.empty()) {
    share = *ranked_groups_.begin();
  }
  if (!share || share->ranked.empty()) return nullptr;
  const AddressShare& first = **share->ranked.begin();
  // A filed address has a count above zero, so when idle is empty busy is not, and front() has
  // something to return.
  return first.idle.empty() ? first.busy.front() : first.idle.front();
}

void ConnectionSlots::unfile(AddressShare& address) {
  GroupShare& group = *address.group;
  // The group leaves its set too, because its own rank copies that of its leading address, which
  // may be about to change.
  ranked_groups_.erase(&group);
  group.ranked.erase(&address);
}

void ConnectionSlots::file(AddressShare& address) {
  GroupShare& group = *address.group;
  if (address.count > 0) {
    address.ranked_count = address.count;
    address.ranked_idle = !address.idle.empty();
    // Both lists are appended to with ever larger activity numbers, so the front is the oldest and
    // its since_ stands for the whole list.
    const auto& first = address.ranked_idle ? address.idle : address.busy;
    address.ranked_since = first.empty() ? 0 : first.front()->since_;
    group.ranked.insert(&address);
  }
  // Needed even if the address was not filed, as unfile() took the group out as well. The address
  // goes in first, so that the group copies the rank of its new leader.
  file_group(group);
}

void ConnectionSlots::file_group(GroupShare& group) {
  if (group.count == 0 || group.ranked.empty()) return;
  const AddressShare& head = **group.ranked.begin();
  group.ranked_count = group.count;
  group.first_count = head.ranked_count;
  group.first_idle = head.ranked_idle;
  group.first_since = head.ranked_since;
  ranked_groups_.insert(&group);
}

void ConnectionSlots::active(Connection& connection) {
  std::lock_guard lock(mutex_);
  // Checked again under the lock: between the caller's unlocked test and here the connection may
  // have been evicted or moved to a known holder.
  if (!connection.counted_ || connection.standing() != Standing::stranger || !connection.address_share_) return;
  AddressShare& address = *connection.address_share_;
  unfile(address);
  auto& from = connection.in_idle_ ? address.idle : address.busy;
  connection.in_idle_ = connection.idle();
  auto& to = connection.in_idle_ ? address.idle : address.busy;
  // Splicing moves the node without allocating and keeps in_address_ valid. When both lists are
  // the same, as when a second request starts on a busy connection, it just goes to the back.
  to.splice(to.end(), from, connection.in_address_);
  connection.since_ = ++activity_;
  file(address);
}

void ConnectionSlots::evict(Connection& victim, std::vector<std::function<void()>>& ends) {
  // The slot is free from here on, though the socket may close later; the victim's own release()
  // then finds it uncounted and does nothing.
  uncount(victim);
  evictions_.fetch_add(1, std::memory_order_relaxed);
  // Lock order is the slots' mutex first, then a connection's evict or identity mutex; taking them
  // the other way round could deadlock. Under this lock on_evict() either sees evicted_ or has
  // left its callback to be collected here, so it is neither lost nor run twice.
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

// Adds a new stranger or one that lost its holder, without checking limits; admit() checks them
// beforehand. Map nodes do not move, so the pointers kept to both shares stay valid until
// uncount_stranger() erases them.
void ConnectionSlots::count_stranger(Connection& connection) {
  auto [g, new_group] = stranger_groups_.try_emplace(connection.group_);
  GroupShare& group = g->second;
  if (new_group) group.order = next_order_++;
  auto [a, new_address] = group.addresses.try_emplace(connection.address_);
  AddressShare& address = a->second;
  if (new_address) {
    address.group = &group;
    address.order = next_order_++;
  }
  unfile(address);
  connection.in_idle_ = connection.idle();
  auto& list = connection.in_idle_ ? address.idle : address.busy;
  connection.in_address_ = list.insert(list.end(), &connection);
  connection.since_ = ++activity_;
  connection.group_share_ = &group;
  connection.address_share_ = &address;
  address.count += connection.places_;
  group.count += connection.places_;
  ++stranger_connections_;
  // Atomic because idle_limit() reads it without the slots' lock.
  strangers_.fetch_add(connection.places_, std::memory_order_relaxed);
  file(address);
  std::lock_guard lock(connection.identity_mutex_);
  connection.standing_.store(Standing::stranger, std::memory_order_relaxed);
  connection.identity_.clear();
}

void ConnectionSlots::uncount_stranger(Connection& connection) {
  auto group = stranger_groups_.find(connection.group_);
  if (group == stranger_groups_.end()) return;
  auto address = group->second.addresses.find(connection.address_);
  if (address == group->second.addresses.end()) return;
  AddressShare& share = address->second;
  unfile(share);
  (connection.in_idle_ ? share.idle : share.busy).erase(connection.in_address_);
  // The min keeps an unsigned count from wrapping below zero.
  share.count -= std::min(share.count, connection.places_);
  group->second.count -= std::min(group->second.count, connection.places_);
  --stranger_connections_;
  strangers_.fetch_sub(connection.places_, std::memory_order_relaxed);
  connection.group_share_ = nullptr;
  connection.address_share_ = nullptr;
  if (share.count > 0) return file(share);
  // Empty shares are erased so that the maps do not grow with each address ever seen. Nothing
  // points at the share any more: unfile() took it out of the sets and the connection's pointers
  // are cleared.
  group->second.addresses.erase(address);
  if (group->second.count == 0) {
    stranger_groups_.erase(group);
  } else {
    // file() was skipped for the emptied address, so the group, unfiled above, has to be put back
    // here for its remaining addresses to be found.
    file_group(group->second);
  }
}

void ConnectionSlots::count_known(Connection& connection, std::string identity) {
  ++known_holders_[identity];
  ++known_;
  if (is_phone(Standing::known, identity)) ++phones_;
  std::lock_guard lock(connection.identity_mutex_);
  connection.standing_.store(Standing::known, std::memory_order_relaxed);
  connection.identity_ = std::move(identity);
}

// Leaves standing and identity as they are; when the connection stays open the caller must follow
// with count_known() or count_stranger(), which set them.
void ConnectionSlots::uncount_known(Connection& connection) {
  std::string identity;
  {
    std::lock_guard lock(connection.identity_mutex_);
    identity = connection.identity_;
  }
  auto it = known_holders_.find(identity);
  if (it != known_holders_.end() && --it->second == 0) known_holders_.erase(it);
  --known_;
  if (is_phone(Standing::known, identity)) --phones_;
}

void ConnectionSlots::uncount(Connection& connection) {
  if (!connection.counted_) return;
  // Cleared first and tested above, so that eviction followed by the destructor gives the slot
  // back once.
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
  // Without a known proof the sole change is from known to stranger, and just when a proof was
  // actually presented.
  if (proof.standing != Standing::known) {
    if (was == Standing::known && proof.presented) {
      uncount_known(connection);
      count_stranger(connection);
    }
    return;
  }
  // The class's counts without this connection, as it would move.
  std::size_t known_now = known_, phones_now = phones_;
  if (was == Standing::known) {
    std::lock_guard identity_lock(connection.identity_mutex_);
    if (connection.identity_ == proof.identity) return;
    --known_now;
    if (is_phone(Standing::known, connection.identity_)) --phones_now;
  }
  auto held = known_holders_.find(proof.identity);
  // Needs no such correction: a connection already counted for this holder has returned above.
  const std::size_t holder_has = held == known_holders_.end() ? 0 : held->second;
  // Phones and the rest of the known each within their part of the class.
  const bool phone = is_phone(Standing::known, proof.identity);
  const bool room = holder_has < (phone ? limits_.per_phone : limits_.per_known_holder) &&
                    known_now < limits_.known &&
                    (phone ? phones_now < limits_.phones : known_now - phones_now < limits_.sessions);
  if (was == Standing::known) {
    uncount_known(connection);
    // The old holder is given up either way; without room for the new one the connection becomes a
    // stranger rather than staying under an identity it no longer presents.
    if (!room) {
      count_stranger(connection);
      return;
    }
  } else {
    // Nothing has changed yet, so a later request with the same proof simply tries again.
    if (!room) return;  // past the holder's bound: counted as a stranger's
    uncount_stranger(connection);
  }
  count_known(connection, proof.identity);
}

void ConnectionSlots::withdraw(const std::function<bool(std::string_view identity)>& ended) {
  std::lock_guard lock(mutex_);
  // Changing class touches neither listed_ nor open_, so the iteration stays valid while
  // connections are moved.
  for (Connection* c : listed_) {
    if (c->standing() != Standing::known) continue;
    std::string identity;
    {
      std::lock_guard identity_lock(c->identity_mutex_);
      identity = c->identity_;
    }
    // Called with the slots' lock held, so the predicate must not call anything here that locks
    // it, such as open() or held_by().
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
  // Walks all listed connections of any standing, unlike stranger_count(), which looks up
  // strangers' places.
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

std::size_t ConnectionSlots::phones() const {
  std::lock_guard lock(mutex_);
  return phones_;
}

std::size_t ConnectionSlots::held_by(std::string_view identity) const {
  std::lock_guard lock(mutex_);
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = known_holders_.find(identity);
  return it == known_holders_.end() ? 0 : it->second;
}

}  // namespace velto::admission
