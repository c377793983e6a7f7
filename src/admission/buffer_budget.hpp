// Bytes the servers hold for their peers: request heads and bodies being
// read, HTTP/2 streams' decoded headers, and answers not yet sent. One
// budget is shared by every connection, so that many connections cannot
// multiply what one may hold; every byte is charged before it is taken, and
// nothing is taken past a limit.
//
// Limits by class (policy.hpp): the PC may use all of it, and a reserve of
// it is the PC's alone; each known holder (what proved it, else its
// address) has a bound (a phone's smaller), and the known together one
// below the rest, within which phones together and the sessions with the
// receiver key have parts that cannot lock each other out; strangers
// share what is left, each address and each address group (an IPv6 /64, or
// another local account's loopback addresses) no more than its share. So a
// spent stranger delays neither the PC nor a known holder, whatever number
// of addresses it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admission/policy.hpp"
#include "admission/standing.hpp"

namespace velto::admission {

struct BufferLimits {
  std::size_t total = policy::buffer_bytes;
  std::size_t pc_reserve = policy::pc_buffer_reserve;
  std::size_t known = policy::known_buffer_bytes;
  std::size_t per_known = policy::buffer_bytes_per_known;
  std::size_t strangers = policy::stranger_buffer_bytes;
  std::size_t per_stranger_group = policy::stranger_buffer_bytes_per_group;
  std::size_t per_stranger_address = policy::stranger_buffer_bytes_per_address;
  // Within the known: sessions and the receiver key together, every phone's
  // credential together, and one phone's (per_known is a session's).
  std::size_t sessions = policy::session_buffer_bytes;
  std::size_t phones = policy::phone_buffer_bytes;
  std::size_t per_phone = policy::buffer_bytes_per_phone;
};

class BufferBudget {
 public:
  // Each limit at `total`, no reserve: anyone may spend all of it.
  explicit BufferBudget(std::size_t total)
      : BufferBudget(BufferLimits{total, 0, total, total, total, total, total, total, total, total}) {}
  explicit BufferBudget(BufferLimits limits) : limits_(limits) {}

  // All `n` bytes or none, within every limit that applies to `holder`.
  // A stranger refused within its own address's share, because its group's
  // share or strangers together are spent, makes room as the connection
  // slots do: the group holding the most gives if it is another and holds
  // more than the asker's, else the asker's own group does; within the
  // group, a connection of the address holding the most (see shed_with),
  // never the asker's address. The bytes come back when it closes, and the
  // asker waits for them (when_free). `promised`: the wait that woke the
  // taker; what it was promised is taken first, and no check can refuse
  // what the promise covers.
  bool try_take(const Holder& holder, std::size_t n, std::uint64_t promised = 0);
  // With the holder the bytes were taken with.
  void give_back(const Holder& holder, std::size_t n);

  // True while nothing more may be taken for `holder`.
  bool spent(const Holder& holder) const;
  // True while the holder's own bound is spent (an address's or its group's
  // share for a stranger, a known holder's bound): what the holder itself
  // holds, not what others of its class do.
  bool own_share_spent(const Holder& holder) const;

  // Calls `wake` once: at once when `holder` could take `n` bytes now (and
  // returns 0), else from the thread that gives back the bytes that let it.
  // The number it returns cancels the wait. Strangers waiting for their
  // class's room are woken a group at a time in turn, and a woken one is
  // promised its `n` bytes: held for it, so that no other taker gets them
  // first, until it takes them (try_take with this number) or cancels. The
  // one whose turn it is, while it does not fit, has what comes back held
  // for it, and asks for a connection to be shed as its take would.
  using WaitId = std::uint64_t;
  WaitId when_free(const Holder& holder, std::size_t n, std::function<void()> wake);
  // A connection that closes takes its waits with it, and what it was
  // promised goes back; a wait already taken or cancelled is ignored.
  void cancel(WaitId id);

  // A stranger's connection that holds bytes names how to end it, for a
  // newcomer of a smaller group, or of a smaller address in its own group,
  // to make room; the number it returns stops it (0 for a holder that is
  // not a stranger). Called at most once.
  using ShedId = std::uint64_t;
  ShedId shed_with(const Holder& holder, std::function<void()> shed);
  void stop_shedding(const Holder& holder, ShedId id);

  // The most `holder` may ever hold: what a wait of more can never get.
  std::size_t share(const Holder& holder) const;

  std::size_t in_use() const;
  std::size_t held_by(const Holder& holder) const;  // its own bound's count: the PC's, a known's, a stranger address's
  std::size_t held_by(const Address& address) const;
  std::size_t held_by_group(const Address& address) const;
  std::size_t held_by_pc() const;
  std::size_t held_by_known() const;  // phones included
  std::size_t held_by_phones() const;
  std::size_t held_by_strangers() const;
  std::size_t waiting() const;
  // Held for woken strangers, and for the one whose turn it is, counted in
  // in_use() and their shares.
  std::size_t promised() const;
  const BufferLimits& limits() const { return limits_; }

 private:
  // Phones are known holders with bounds of their own; `known` is the rest
  // of the known (sessions, the receiver key).
  enum Class : std::size_t { pc, known, phones, strangers, classes };
  // What keeps a waiter out, and so the queue it waits in: its address's
  // share, its group's, a known holder's bound, or its class's (with the
  // total and the PC's reserve). Only bytes given back there can let it in.
  enum class Blocked { none, address, group, holder, cls };
  struct Waiter {
    Holder holder;
    std::size_t n;
    std::function<void()> wake;
    Blocked in = Blocked::none;
    std::size_t key = 0;  // its place in its queue
  };
  // Smallest first: within one queue every waiter behind the first that
  // does not fit does not fit either, or waits its turn. A group's queue,
  // and each group's queue for the strangers' room, go by what each
  // waiter's address held when it began to wait, the least first: a
  // neighbour in a group a flood has spent is let in before the flood's
  // own addresses, and what a shed gives back is not taken by the address
  // it was shed from.
  using Queue = std::set<std::pair<std::size_t, std::uint64_t>>;
  // `front`: the waiter first in its group's queue, which nobody's turn holds back.
  Blocked blocked(const Holder& holder, std::size_t n, bool front = false) const;  // under the lock
  // Under the lock: a stranger whose address holds more than the first
  // waiter of its group's queue did waits behind it.
  bool held_back(const Holder& holder) const;
  Queue* queue_of(Blocked in, const Holder& holder, bool make);   // under the lock
  void enqueue(std::uint64_t id, Waiter& waiter, Blocked in);
  void dequeue(std::uint64_t id, Waiter& waiter);
  // Wakes what fits of one queue, filing the rest where they now wait.
  // Woken: the wakes, and any shed asked for on a waiter's behalf, made
  // outside the lock.
  using Woken = std::vector<std::pair<std::uint64_t, std::function<void()>>>;
  void wake_from(Blocked in, const Holder& holder, Woken& woken);
  // Wakes one waiter that fits, promising a stranger its bytes; false
  // when the first of the queue does not fit (and so waits there).
  bool wake_first(Blocked in, const Holder& holder, Woken& woken);
  // The strangers waiting for their class's room: a group at a time in
  // turn, the first of its queue, until the first does not fit; what the
  // class has free is then held for that one (its earmark).
  void wake_strangers(Woken& woken);
  std::size_t strangers_room() const;  // under the lock: what a stranger may take, whatever its own shares
  void drop_earmark();                 // under the lock
  void fit_earmark();                  // under the lock: no more than is still free after the PC or a known took
  // Under the lock: what `n` bytes given back by `holder` may let in.
  void wake_after(const Holder& holder, Woken& woken);
  void take_turn(const Address& group);  // its group goes last
  // Held in the same place: the same bound and, for a stranger, address and group.
  static bool same_account(const Holder& a, const Holder& b);
  static Class class_of(const Holder& holder);
  std::size_t held_by_known_holder(const Holder& holder) const;  // under the lock
  std::size_t known_holder_bound(const Holder& holder) const;
  static bool known_class(Class c) { return c == known || c == phones; }
  bool class_fits(Class c, std::size_t n) const;          // under the lock
  bool fits(const Holder& holder, std::size_t n) const;  // under the lock
  bool own_fits(const Holder& holder, std::size_t n) const;  // under the lock
  void count(const Holder& holder, std::size_t n, bool add);
  // A stranger's group and address: what it holds within its group, and
  // the connections it offers to be shed, are counted by both.
  using Member = std::pair<Address, Address>;
  static Member member_of(const Holder& holder);
  // Under the lock: a group's (an address's within its group) place among
  // those that may be shed is taken out before what it is ranked by (its
  // bytes, its sheds) changes, and filed again after.
  void unrank(const Address& group);
  void rank(const Address& group);
  void unrank(const Member& member);
  void rank(const Member& member);
  std::size_t shed_floor() const;
  // Under the lock: the group one of whose connections would make room for
  // `holder`, if any (see try_take); and that group's connection to shed.
  std::optional<Address> shed_for(const Holder& holder, std::size_t n) const;
  std::function<void()> take_shed(Address group);

  const BufferLimits limits_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::size_t by_class_[classes] = {};
  std::map<std::string, std::size_t, std::less<>> by_known_proof_;  // known holders holding bytes only,
  std::map<Address, std::size_t> by_known_address_;                // by proof, else by address
  std::map<Address, std::size_t> by_address_;  // strangers' addresses holding bytes only
  std::map<Address, std::size_t> by_group_;    // strangers' address groups holding bytes only
  std::map<Member, std::size_t> by_member_;    // strangers' addresses within their group, holding bytes only
  std::map<WaitId, Waiter> waiting_;
  Queue class_queue_[classes];  // the PC's and the known's; strangers' by group below
  struct Turn {
    Queue queue;
    std::uint64_t turn = 0;
  };
  std::map<Address, Turn> stranger_turns_;      // groups with waiters for the class's room
  std::map<std::uint64_t, Address> turn_order_;  // those groups, the next to wake first
  std::uint64_t next_turn_ = 1;
  struct Promise {
    Holder holder;
    std::size_t n;
  };
  std::map<WaitId, Promise> promises_;
  WaitId earmarked_ = 0;  // the waiter whose turn it is, when it does not fit yet
  std::size_t earmark_ = 0;
  std::size_t promised_ = 0;  // promises and the earmark
  std::map<Address, Queue> address_queue_;                  // strangers
  std::map<Address, Queue> group_queue_;                    // strangers
  std::map<std::string, Queue, std::less<>> holder_queue_;  // known holders, by proof, else address
  WaitId next_wait_ = 1;
  // Per stranger address within its group, oldest first.
  std::map<Member, std::map<ShedId, std::function<void()>>> sheds_;
  // The groups holding bytes that have a connection to shed, the most held
  // first, and within each group its addresses so: the one to shed is
  // found without a walk.
  struct ShedOrder {
    bool operator()(const std::pair<std::size_t, Address>& a, const std::pair<std::size_t, Address>& b) const;
  };
  using Ranked = std::set<std::pair<std::size_t, Address>, ShedOrder>;
  Ranked ranked_;
  std::map<Address, Ranked> ranked_in_group_;
  ShedId next_shed_ = 1;
};

// The budget every server of the process shares unless given its own.
std::shared_ptr<BufferBudget> process_buffer_budget();

}  // namespace velto::admission
