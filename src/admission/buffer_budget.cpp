#include "admission/buffer_budget.hpp"

#include <algorithm>
#include <vector>

namespace velto::admission {

namespace {

std::size_t held_in(const auto& map, const auto& key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

// Woken strangers, in the turns they were woken in, go after the PC and
// the known, who go in the order they came.
constexpr std::uint64_t in_turn = std::uint64_t{1} << 62;

void add_to(auto& map, const auto& key, std::size_t n, bool add) {
  auto it = map.find(key);
  if (add) {
    if (it == map.end()) it = map.emplace(key, 0).first;
    it->second += n;
    return;
  }
  if (it == map.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) map.erase(it);
}

// A known holder's queue: its proof, else its address.
std::string known_key(const Holder& holder) {
  return holder.identity.empty() ? "@" + holder.address.to_string() : "=" + holder.identity;
}

}  // namespace

BufferBudget::Class BufferBudget::class_of(const Holder& holder) {
  switch (holder.standing) {
    case Standing::pc:
      return pc;
    case Standing::known:
      return holder.phone() ? phones : known;
    case Standing::stranger:
      break;
  }
  return strangers;
}

// What proved the holder, else its address: a known holder's bound follows
// its proof, not where it connects from.
std::size_t BufferBudget::held_by_known_holder(const Holder& holder) const {
  return holder.identity.empty() ? held_in(by_known_address_, holder.address)
                                 : held_in(by_known_proof_, std::string_view(holder.identity));
}

std::size_t BufferBudget::known_holder_bound(const Holder& holder) const {
  return class_of(holder) == phones ? limits_.per_phone : limits_.per_known;
}

bool BufferBudget::class_fits(Class c, std::size_t n) const {
  // What is held for the stranger whose turn it is keeps out strangers
  // only: the PC and the known never wait behind the strangers' queue.
  const std::size_t in_use = c == strangers ? in_use_ : in_use_ - earmark_;
  if (in_use + n > limits_.total) return false;
  if (c == pc) return true;
  // The PC's reserve stays free of everyone else's bytes.
  if (in_use - by_class_[pc] + n > limits_.total - std::min(limits_.total, limits_.pc_reserve)) return false;
  if (!known_class(c)) return by_class_[c] + n <= limits_.strangers;
  // Phones and the rest of the known each within their part of the class:
  // neither can lock the other out.
  return by_class_[known] + by_class_[phones] + n <= limits_.known &&
         by_class_[c] + n <= (c == phones ? limits_.phones : limits_.sessions);
}

bool BufferBudget::fits(const Holder& holder, std::size_t n) const {
  const Class c = class_of(holder);
  if (!class_fits(c, n)) return false;
  if (c == pc) return true;
  if (known_class(c)) return held_by_known_holder(holder) + n <= known_holder_bound(holder);
  return own_fits(holder, n) && !held_back(holder);
}

BufferBudget::Member BufferBudget::member_of(const Holder& holder) {
  return {stranger_group(holder), holder.address};
}

bool BufferBudget::held_back(const Holder& holder) const {
  auto it = group_queue_.find(stranger_group(holder));
  return it != group_queue_.end() && !it->second.empty() &&
         it->second.begin()->first < held_in(by_member_, member_of(holder));
}

void BufferBudget::count(const Holder& holder, std::size_t n, bool add) {
  const Class c = class_of(holder);
  if (add) {
    in_use_ += n;
    by_class_[c] += n;
  } else {
    in_use_ -= std::min(in_use_, n);
    by_class_[c] -= std::min(by_class_[c], n);
  }
  if (known_class(c) && holder.identity.empty()) add_to(by_known_address_, holder.address, n, add);
  if (known_class(c) && !holder.identity.empty()) add_to(by_known_proof_, holder.identity, n, add);
  if (c == strangers) {
    const Member member = member_of(holder);
    unrank(member.first);
    unrank(member);
    add_to(by_group_, member.first, n, add);
    add_to(by_member_, member, n, add);
    add_to(by_address_, holder.address, n, add);
    rank(member);
    rank(member.first);
  }
}

bool BufferBudget::try_take(const Holder& holder, std::size_t n, WaitId promised) {
  std::function<void()> shed;  // called outside the lock, as the wakes
  Woken woken;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    std::optional<Promise> kept;
    if (auto it = promised ? promises_.find(promised) : promises_.end(); it != promises_.end()) {
      kept = it->second;
      promised_ -= kept->n;
      promises_.erase(it);
    }
    // Held for it already: taken whatever others hold meanwhile.
    if (kept && same_account(kept->holder, holder) && n <= kept->n) {
      kept->n -= n;
      taken = true;
    }
    // Asking for more, or as another holder: its promise is no more than
    // bytes given back, and it asks as anyone does.
    if (kept && kept->n > 0) count(kept->holder, kept->n, false);
    if (!taken && fits(holder, n)) {
      if (n > 0) count(holder, n, true);
      if (class_of(holder) != strangers) fit_earmark();
      taken = true;
    }
    if (!taken) {
      if (const auto from = shed_for(holder, n)) shed = take_shed(*from);
    }
    if (kept && kept->n > 0) wake_after(kept->holder, woken);
  }
  if (shed) shed();
  std::sort(woken.begin(), woken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, wake] : woken) wake();
  return taken;
}

std::optional<Address> BufferBudget::shed_for(const Holder& holder, std::size_t n) const {
  if (class_of(holder) != strangers || held_back(holder)) return std::nullopt;
  // Its own address's share spent: it waits for its own bytes.
  if (held_in(by_address_, holder.address) + n > limits_.per_stranger_address) return std::nullopt;
  // Shedding strangers cannot make room that the PC's or the known's bytes hold.
  const std::size_t open = limits_.total - std::min(limits_.total, limits_.pc_reserve);
  if (in_use_ - by_class_[strangers] + n > limits_.total || by_class_[known] + by_class_[phones] + n > open) {
    return std::nullopt;
  }
  const Member member = member_of(holder);
  const std::size_t group_held = held_in(by_group_, member.first);
  const bool group_spent = group_held + n > limits_.per_stranger_group;
  if (!group_spent && by_class_[strangers] + n <= limits_.strangers) return std::nullopt;
  // Either group's address to shed holds more than a small fair part: a
  // group's bytes held by connections already shed leave a phone's few
  // KiB, the one connection still offered, no target.
  auto busiest_in = [this](const Address& group) -> std::size_t {
    auto it = ranked_in_group_.find(group);
    return it == ranked_in_group_.end() ? 0 : it->second.begin()->first;
  };
  // Only the class is in the way: the group holding the most gives, if it
  // is another holding more than the asker's and more than a small fair part.
  if (!group_spent && !ranked_.empty()) {
    const auto& [most_held, most] = *ranked_.begin();
    if (most != member.first && most_held > group_held) {
      if (most_held < shed_floor() || busiest_in(most) < shed_floor()) return std::nullopt;
      return most;
    }
  }
  // Its own group gives: the address holding the most, if that holds more
  // than the asker's and more than a small fair part.
  const std::size_t busiest = busiest_in(member.first);
  if (busiest <= held_in(by_member_, member) || busiest < shed_floor()) return std::nullopt;
  return member.first;
}

std::function<void()> BufferBudget::take_shed(Address group) {
  const Member member{group, ranked_in_group_.at(group).begin()->second};
  unrank(group);
  unrank(member);
  auto it = sheds_.find(member);
  std::function<void()> shed = std::move(it->second.begin()->second);
  it->second.erase(it->second.begin());
  if (it->second.empty()) sheds_.erase(it);
  rank(member);
  rank(group);
  return shed;
}

bool BufferBudget::ShedOrder::operator()(const std::pair<std::size_t, Address>& a,
                                         const std::pair<std::size_t, Address>& b) const {
  if (a.first != b.first) return a.first > b.first;
  return a.second < b.second;
}

void BufferBudget::unrank(const Address& group) {
  if (auto held = held_in(by_group_, group)) ranked_.erase({held, group});
}

void BufferBudget::rank(const Address& group) {
  const std::size_t held = held_in(by_group_, group);
  if (held > 0 && ranked_in_group_.contains(group)) ranked_.emplace(held, group);
}

void BufferBudget::unrank(const Member& member) {
  const std::size_t held = held_in(by_member_, member);
  if (held == 0) return;
  auto it = ranked_in_group_.find(member.first);
  if (it == ranked_in_group_.end()) return;
  it->second.erase({held, member.second});
  if (it->second.empty()) ranked_in_group_.erase(it);
}

void BufferBudget::rank(const Member& member) {
  const std::size_t held = held_in(by_member_, member);
  if (held > 0 && sheds_.contains(member)) ranked_in_group_[member.first].emplace(held, member.second);
}

std::size_t BufferBudget::shed_floor() const {
  // Never above half of what a stranger group holds on average: groups that
  // each hold just under the fixed part must not lock every newcomer out.
  const std::size_t groups = std::max<std::size_t>(1, by_group_.size());
  return std::min(limits_.per_stranger_group / policy::stranger_shed_floor_parts,
                  (by_class_[strangers] - earmark_) / groups / 2);
}

// Within the stranger's own address and group shares, whatever the class holds.
bool BufferBudget::own_fits(const Holder& holder, std::size_t n) const {
  return held_in(by_group_, stranger_group(holder)) + n <= limits_.per_stranger_group &&
         held_in(by_address_, holder.address) + n <= limits_.per_stranger_address;
}

BufferBudget::ShedId BufferBudget::shed_with(const Holder& holder, std::function<void()> shed) {
  if (!holder.stranger()) return 0;
  std::lock_guard lock(mutex_);
  const ShedId id = next_shed_++;
  const Member member = member_of(holder);
  unrank(member.first);
  unrank(member);
  sheds_[member].emplace(id, std::move(shed));
  rank(member);
  rank(member.first);
  return id;
}

void BufferBudget::stop_shedding(const Holder& holder, ShedId id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  const Member member = member_of(holder);
  auto it = sheds_.find(member);
  if (it == sheds_.end()) return;
  auto entry = it->second.find(id);
  if (entry == it->second.end()) return;
  dropped = std::move(entry->second);
  unrank(member.first);
  unrank(member);
  it->second.erase(entry);
  if (it->second.empty()) sheds_.erase(it);
  rank(member);
  rank(member.first);
}

BufferBudget::Blocked BufferBudget::blocked(const Holder& holder, std::size_t n, bool front) const {
  const Class c = class_of(holder);
  if (known_class(c) && held_by_known_holder(holder) + n > known_holder_bound(holder)) return Blocked::holder;
  if (c == strangers) {
    if (held_in(by_address_, holder.address) + n > limits_.per_stranger_address) return Blocked::address;
    if (held_in(by_group_, stranger_group(holder)) + n > limits_.per_stranger_group) return Blocked::group;
    if (!front && held_back(holder)) return Blocked::group;
  }
  return class_fits(c, n) ? Blocked::none : Blocked::cls;
}

bool BufferBudget::same_account(const Holder& a, const Holder& b) {
  const Class c = class_of(a);
  if (c != class_of(b)) return false;
  if (known_class(c)) return known_key(a) == known_key(b);
  return c == pc || member_of(a) == member_of(b);
}

BufferBudget::Queue* BufferBudget::queue_of(Blocked in, const Holder& holder, bool make) {
  auto find = [make](auto& map, const auto& key) -> Queue* {
    if (make) return &map[key];
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  switch (in) {
    case Blocked::address:
      return find(address_queue_, holder.address);
    case Blocked::group:
      return find(group_queue_, stranger_group(holder));
    case Blocked::holder:
      return find(holder_queue_, known_key(holder));
    case Blocked::cls: {
      const Class c = class_of(holder);
      if (c != strangers) return &class_queue_[c];
      const Address group = stranger_group(holder);
      auto it = stranger_turns_.find(group);
      if (it == stranger_turns_.end()) {
        if (!make) return nullptr;
        // A group that begins to wait has its turn after those waiting already.
        it = stranger_turns_.emplace(group, Turn{{}, next_turn_}).first;
        turn_order_.emplace(next_turn_++, group);
      }
      return &it->second.queue;
    }
    case Blocked::none:
      break;
  }
  return nullptr;
}

void BufferBudget::enqueue(WaitId id, Waiter& waiter, Blocked in) {
  waiter.in = in;
  const bool by_held = in == Blocked::group || (in == Blocked::cls && class_of(waiter.holder) == strangers);
  waiter.key = by_held ? held_in(by_member_, member_of(waiter.holder)) : waiter.n;
  queue_of(in, waiter.holder, true)->emplace(waiter.key, id);
}

void BufferBudget::dequeue(WaitId id, Waiter& waiter) {
  Queue* queue = queue_of(waiter.in, waiter.holder, false);
  if (!queue) return;
  queue->erase({waiter.key, id});
  if (!queue->empty()) return;
  // Empty per-holder queues go: a flood of addresses leaves nothing behind.
  switch (waiter.in) {
    case Blocked::address:
      address_queue_.erase(waiter.holder.address);
      break;
    case Blocked::group:
      group_queue_.erase(stranger_group(waiter.holder));
      break;
    case Blocked::holder:
      holder_queue_.erase(known_key(waiter.holder));
      break;
    case Blocked::cls:
      if (auto it = stranger_turns_.find(stranger_group(waiter.holder)); it != stranger_turns_.end()) {
        turn_order_.erase(it->second.turn);
        stranger_turns_.erase(it);
      }
      break;
    default:
      break;
  }
}

bool BufferBudget::wake_first(Blocked in, const Holder& holder, Woken& woken) {
  Queue* queue = queue_of(in, holder, false);
  if (!queue || queue->empty()) return false;
  const WaitId id = queue->begin()->second;
  auto it = waiting_.find(id);
  Waiter& waiter = it->second;
  Blocked now = blocked(waiter.holder, waiter.n, in == Blocked::group);
  if (now == in) return false;  // and so is every larger one behind it, or it waits its turn
  // Within its own shares again, a stranger takes the class's room in its
  // group's turn, as any other: its own group's bytes coming back do not
  // let it past the strangers waiting for that room.
  const bool stranger = class_of(waiter.holder) == strangers;
  if (now == Blocked::none && stranger && in != Blocked::cls && !turn_order_.empty()) now = Blocked::cls;
  dequeue(id, waiter);
  if (now != Blocked::none) {
    enqueue(id, waiter, now);  // held back by something else now: it waits there
    return true;
  }
  if (stranger && waiter.n > 0) {
    // Its bytes are held for it from now: the next waiter, or a taker that
    // did not wait, finds them taken.
    count(waiter.holder, waiter.n, true);
    promised_ += waiter.n;
    promises_.emplace(id, Promise{waiter.holder, waiter.n});
  }
  woken.emplace_back(stranger ? in_turn + woken.size() : id, std::move(waiter.wake));
  waiting_.erase(it);
  return true;
}

void BufferBudget::wake_from(Blocked in, const Holder& holder, Woken& woken) {
  while (wake_first(in, holder, woken)) {
  }
}

void BufferBudget::take_turn(const Address& group) {
  auto it = stranger_turns_.find(group);
  if (it == stranger_turns_.end()) return;
  turn_order_.erase(it->second.turn);
  it->second.turn = next_turn_++;
  turn_order_.emplace(it->second.turn, group);
}

std::size_t BufferBudget::strangers_room() const {
  const std::size_t open = limits_.total - std::min(limits_.total, limits_.pc_reserve);
  const std::size_t non_pc = in_use_ - by_class_[pc];
  const std::size_t held = by_class_[strangers];
  return std::min({limits_.total - std::min(limits_.total, in_use_), open - std::min(open, non_pc),
                   limits_.strangers - std::min(limits_.strangers, held)});
}

// The earmark is the class's room, not yet its waiter's address's or group's:
// counted for the class alone.
void BufferBudget::drop_earmark() {
  in_use_ -= earmark_;
  by_class_[strangers] -= earmark_;
  promised_ -= earmark_;
  earmarked_ = 0;
  earmark_ = 0;
}

void BufferBudget::fit_earmark() {
  const std::size_t kept = earmark_;
  in_use_ -= kept;
  by_class_[strangers] -= kept;
  promised_ -= kept;
  earmark_ = std::min(kept, strangers_room());
  in_use_ += earmark_;
  by_class_[strangers] += earmark_;
  promised_ += earmark_;
}

void BufferBudget::wake_strangers(Woken& woken) {
  // One group at a time, in turn, the first of its queue: a flood's many
  // small waiters do not take, one after another, what a phone's page
  // waits for. The group whose turn it is keeps it until its first waiter
  // fits, what comes back meanwhile held for it.
  drop_earmark();
  while (!turn_order_.empty()) {
    const Address group = turn_order_.begin()->second;
    const WaitId id = stranger_turns_.at(group).queue.begin()->second;
    const Holder first = waiting_.at(id).holder;  // a copy: it may be woken
    const std::size_t before = woken.size();
    if (wake_first(Blocked::cls, first, woken)) {
      if (woken.size() > before) take_turn(group);
      continue;
    }
    const std::size_t n = waiting_.at(id).n;
    earmarked_ = id;
    earmark_ = std::min(strangers_room(), n);
    in_use_ += earmark_;
    by_class_[strangers] += earmark_;
    promised_ += earmark_;
    // Nobody else takes what comes back meanwhile, so nobody else asks for
    // room: it asks, as its own take would, for a connection to be shed
    // (called after the wakes).
    if (earmark_ < n) {
      if (const auto from = shed_for(first, n)) woken.emplace_back(~std::uint64_t{0}, take_shed(*from));
    }
    return;
  }
}

void BufferBudget::wake_after(const Holder& holder, Woken& woken) {
  // Only the queues these bytes may open: the giver's own address, group
  // or bound, then each class's smallest waiters, the strangers' in turn.
  // A waiter moved on to another obstacle is looked at again only when
  // that one opens.
  switch (class_of(holder)) {
    case strangers:
      wake_from(Blocked::address, holder, woken);
      wake_from(Blocked::group, holder, woken);
      break;
    case known:
    case phones:
      wake_from(Blocked::holder, holder, woken);
      break;
    default:
      break;
  }
  for (const Class c : {pc, known, phones}) {
    if (class_queue_[c].empty()) continue;
    const Holder of_class = waiting_.at(class_queue_[c].begin()->second).holder;  // a copy: it may be woken
    wake_from(Blocked::cls, of_class, woken);
  }
  wake_strangers(woken);
}

void BufferBudget::give_back(const Holder& holder, std::size_t n) {
  if (n == 0) return;
  Woken woken;
  {
    std::lock_guard lock(mutex_);
    count(holder, n, false);
    wake_after(holder, woken);
  }
  std::sort(woken.begin(), woken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, wake] : woken) wake();
}

bool BufferBudget::spent(const Holder& holder) const {
  std::lock_guard lock(mutex_);
  return !fits(holder, 1);
}

bool BufferBudget::own_share_spent(const Holder& holder) const {
  std::lock_guard lock(mutex_);
  switch (class_of(holder)) {
    case pc:
      return false;
    case known:
    case phones:
      return held_by_known_holder(holder) >= known_holder_bound(holder);
    default:
      return held_in(by_group_, stranger_group(holder)) >= limits_.per_stranger_group ||
             held_in(by_address_, holder.address) >= limits_.per_stranger_address;
  }
}

BufferBudget::WaitId BufferBudget::when_free(const Holder& holder, std::size_t n, std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    const Blocked in = blocked(holder, n);
    if (in != Blocked::none) {
      WaitId id = next_wait_++;
      auto& waiter = waiting_.emplace(id, Waiter{holder, n, std::move(wake)}).first->second;
      enqueue(id, waiter, in);
      return id;
    }
  }
  wake();
  return 0;
}

void BufferBudget::cancel(WaitId id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the last session
  Woken woken;
  {
    std::lock_guard lock(mutex_);
    if (auto kept = promises_.find(id); kept != promises_.end()) {
      const Promise promise = kept->second;
      promised_ -= promise.n;
      promises_.erase(kept);
      count(promise.holder, promise.n, false);
      wake_after(promise.holder, woken);
    } else {
      auto it = waiting_.find(id);
      if (it == waiting_.end()) return;
      const Holder holder = it->second.holder;
      const Blocked in = it->second.in;
      const Queue* queue = queue_of(in, holder, false);
      const bool first = queue && queue->begin()->second == id;
      if (id == earmarked_) drop_earmark();
      dequeue(id, it->second);
      dropped = std::move(it->second.wake);
      waiting_.erase(it);
      // The first of a group's queue gone: whom it held back may take now.
      if (in == Blocked::group) wake_from(Blocked::group, holder, woken);
      if (first && in == Blocked::cls && class_of(holder) == strangers) wake_strangers(woken);
    }
  }
  std::sort(woken.begin(), woken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, wake] : woken) wake();
}

std::size_t BufferBudget::share(const Holder& holder) const {
  const std::size_t open = limits_.total - std::min(limits_.total, limits_.pc_reserve);
  switch (class_of(holder)) {
    case pc:
      return limits_.total;
    case known:
      return std::min({limits_.per_known, limits_.sessions, limits_.known, open});
    case phones:
      return std::min({limits_.per_phone, limits_.phones, limits_.known, open});
    default:
      return std::min({limits_.per_stranger_address, limits_.per_stranger_group, limits_.strangers, open});
  }
}

std::size_t BufferBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t BufferBudget::held_by(const Holder& holder) const {
  std::lock_guard lock(mutex_);
  switch (class_of(holder)) {
    case pc:
      return by_class_[pc];
    case known:
    case phones:
      return held_by_known_holder(holder);
    default:
      return held_in(by_address_, holder.address);
  }
}

std::size_t BufferBudget::held_by(const Address& address) const {
  std::lock_guard lock(mutex_);
  return held_in(by_address_, address);
}

std::size_t BufferBudget::held_by_group(const Address& address) const {
  std::lock_guard lock(mutex_);
  return held_in(by_group_, address_group(address));
}

std::size_t BufferBudget::held_by_pc() const {
  std::lock_guard lock(mutex_);
  return by_class_[pc];
}

std::size_t BufferBudget::held_by_known() const {
  std::lock_guard lock(mutex_);
  return by_class_[known] + by_class_[phones];
}

std::size_t BufferBudget::held_by_phones() const {
  std::lock_guard lock(mutex_);
  return by_class_[phones];
}

std::size_t BufferBudget::held_by_strangers() const {
  std::lock_guard lock(mutex_);
  return by_class_[strangers];
}

std::size_t BufferBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t BufferBudget::promised() const {
  std::lock_guard lock(mutex_);
  return promised_;
}

std::shared_ptr<BufferBudget> process_buffer_budget() {
  static const auto budget = std::make_shared<BufferBudget>(BufferLimits{});
  return budget;
}

}  // namespace velto::admission
