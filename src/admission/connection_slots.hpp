// Slots for open connections, shared by every server they are given to,
// kept by class. The PC has a reserve nobody else may use; known holders (a
// session, the receiver key, a paired phone's credential) have a bound each
// (a phone's smaller) and one for their class, within which phones together
// and the rest together have parts that cannot lock each other out;
// strangers share the rest, bounded per address, per /64 (address_group)
// and as a class, in places (a stranger's TLS connection takes several: it
// holds that much more). A connection's class
// follows what its requests prove: a request that proves a holder moves it
// there, one whose proof has ended, or the end of the proof itself
// (withdraw), makes it a stranger's again.
//
// At their share or at the cap a newcomer does not wait behind strangers'
// idle connections: a stranger connection is ended to make room, from the
// stranger group holding the most, its address holding the most, the one
// idle longest (no request in progress; PINGs and SETTINGS are no request).
// A stranger whose own group (or, in that group, whose address) holds as
// many is turned away instead, so that a flood's new connections cost an
// accept, not someone's place. Known and PC connections are never ended.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admission/policy.hpp"
#include "admission/standing.hpp"

namespace velto::admission {

struct ConnectionLimits {
  std::size_t total = policy::connections;
  std::size_t per_address = policy::connections_per_address;  // one stranger address
  std::size_t strangers = policy::stranger_connections;       // every stranger together
  std::size_t per_group = policy::connections_per_stranger_group;  // one stranger /64
  std::size_t known = policy::known_connections;                   // every known holder together
  std::size_t per_known_holder = policy::connections_per_known_holder;
  std::size_t pc_reserve = policy::pc_reserved_connections;  // nobody but the PC
  // Strangers' idle deadline when they fill their share.
  std::chrono::milliseconds stranger_idle_floor = policy::stranger_idle_floor;
  // Places of the strangers' shares one stranger TLS connection takes.
  std::size_t tls_places = policy::stranger_tls_connection_places;
  // Within the known: sessions and the receiver key together, every phone's
  // credential together, and one phone's (per_known_holder is a session's).
  std::size_t sessions = policy::session_connections;
  std::size_t phones = policy::phone_connections;
  std::size_t per_phone = policy::connections_per_phone;
};

// The limits for this process: `total` stays below the descriptor limit
// (RLIMIT_NOFILE, less what files, listeners and the mDNS responder need),
// so the cap and not EMFILE decides; the shares shrink with it.
ConnectionLimits default_connection_limits();

class ConnectionSlots;
class Connection;

struct HolderKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const HolderKey&, const HolderKey&) = default;
};

// Strangers' connections, counted in places by address and by group, and
// kept in the order they are shed in, so that finding the next one to end
// costs no walk: an address's idle connections by their last activity, then
// its busy ones; addresses by what they hold, then by their first
// connection; groups the same way.
struct GroupShare;
struct AddressShare {
  std::size_t count = 0;  // places (a TLS connection takes more than one)
  std::list<Connection*> idle;  // activity oldest first
  std::list<Connection*> busy;
  GroupShare* group = nullptr;
  // The rank it is filed under, as when it was filed.
  std::size_t ranked_count = 0;
  bool ranked_idle = false;
  std::uint64_t ranked_since = 0;
  std::uint64_t order = 0;  // ties
};
struct AddressRank {
  bool operator()(const AddressShare* a, const AddressShare* b) const;
};
struct GroupShare {
  std::size_t count = 0;
  std::map<Address, AddressShare> addresses;
  std::set<AddressShare*, AddressRank> ranked;
  std::size_t ranked_count = 0;
  // Its first address's rank, copied when it was filed.
  std::size_t first_count = 0;
  bool first_idle = false;
  std::uint64_t first_since = 0;
  std::uint64_t order = 0;
};
struct GroupRank {
  bool operator()(const GroupShare* a, const GroupShare* b) const;
};

// One open connection's place, held by the connection until it closes.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // `account`: another local account's loopback peer is held by that
  // account as a stranger (local_account), not by its loopback address.
  Connection(std::shared_ptr<ConnectionSlots> slots, Address address, Standing standing, std::size_t places = 1,
             std::string account = {});
  ~Connection();  // frees the slot
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Address& address() const { return address_; }
  // The local account a loopback stranger belongs to, else empty.
  const std::string& account() const { return account_; }
  Standing standing() const { return standing_.load(std::memory_order_relaxed); }
  // The address, the class the connection counts in and, for a known one,
  // the holder it counts for.
  Holder holder() const;
  // One key for the connections of one holder, within its standing: a
  // stranger's is its group's address itself (two groups never share one),
  // a known holder's its identity's hash. Work that takes turns by holder is
  // keyed by it.
  HolderKey holder_key() const;
  // The peer's address as a key: within a stranger group, turns go round
  // its addresses, so a phone in a flood's /64 waits for one job of each.
  const HolderKey& address_key() const { return address_key_; }
  // What a request on the connection proved: a known proof moves the
  // connection to that holder while the holder and the class have room (it
  // stays a stranger's otherwise); a presented proof that no longer holds
  // makes it a stranger's; no proof at all changes nothing. The PC's stays.
  void prove(const Proof& proof);

  // A request is in progress from its first complete head until its answer
  // is out; a connection with none is idle.
  void request_began();
  void request_ended();
  bool idle() const { return in_progress_.load(std::memory_order_relaxed) == 0; }

  // How the slots end this connection when a newcomer needs its place: each
  // stage that holds the connection (opening, handshake, session) sets it,
  // and it must hand the close to the connection's own thread. A connection
  // already evicted when it is set is ended at once.
  void on_evict(std::function<void()> end);
  bool evicted() const;

  // The idle deadline for this connection: `normal`, or less for a stranger
  // while strangers hold more than half of their share (spread per
  // connection up to half as much again, never past `normal`).
  Clock::duration idle_limit(Clock::duration normal) const;

 private:
  friend class ConnectionSlots;

  std::shared_ptr<ConnectionSlots> slots_;
  const Address address_;
  const std::string account_;
  const Address group_;
  const HolderKey group_key_;
  const HolderKey address_key_;
  std::atomic<Standing> standing_;
  mutable std::mutex identity_mutex_;
  std::string identity_;  // written under the slots' lock and this one
  std::atomic<int> in_progress_{0};
  mutable std::mutex evict_mutex_;
  std::function<void()> end_;
  bool evicted_ = false;
  // Under the slots' lock: where the connection is listed (all, and a
  // stranger's in its address's list), and whether it still counts (an
  // evicted one has given its slot to another).
  std::list<Connection*>::iterator listed_;
  std::list<Connection*>::iterator in_address_;
  bool in_idle_ = true;   // which of its address's lists
  std::uint64_t since_ = 0;  // when it moved there, in the slots' order of events
  const std::size_t places_;  // of the strangers' shares, while a stranger's
  const double idle_spread_;  // how much longer than the shrunk deadline it waits
  GroupShare* group_share_ = nullptr;      // a stranger's: its /64's count
  AddressShare* address_share_ = nullptr;  // and its address's
  bool counted_ = false;
};

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // `standing_of_address`: what an address alone may prove (tests stand
  // other loopback addresses in for the LAN); `accounts`: whose loopback
  // sockets are the PC's.
  using AddressStanding = Standing (*)(const Address&);
  explicit ConnectionSlots(ConnectionLimits limits, AddressStanding standing_of_address = &standing_of,
                           PcAccounts accounts = this_process_pc_accounts())
      : limits_(limits), standing_of_(standing_of_address), accounts_(accounts) {}

  // A place for a new connection from `address`, whose socket the kernel
  // says `owner` holds (none when it could not tell or the peer is not on
  // this computer): the PC, or a stranger until a request proves more. None
  // when even eviction cannot make room (see above).
  // `tls`: a stranger's TLS connection holds several times what a plain one
  // does (its stream buffers and OpenSSL's state), and takes as many places.
  std::shared_ptr<Connection> admit(const Address& address, std::optional<uid_t> owner, bool tls = false);

  // A proof has ended (a session closed, a pairing reset): every connection
  // that counts for a holder `ended` matches becomes a stranger's.
  void withdraw(const std::function<bool(std::string_view identity)>& ended);

  std::size_t open() const;
  std::size_t open_from(const Address& address) const;
  // Open connections with a request in progress.
  std::size_t busy() const;
  // Places of the strangers' share held (a plain connection takes one).
  std::size_t strangers() const { return strangers_.load(std::memory_order_relaxed); }
  std::size_t known() const;  // phones included
  std::size_t phones() const;
  std::size_t held_by(std::string_view identity) const;
  std::size_t evictions() const { return evictions_.load(std::memory_order_relaxed); }
  const ConnectionLimits& limits() const { return limits_; }

 private:
  friend class Connection;

  void release(Connection& connection);
  void proven(Connection& connection, const Proof& proof);
  // Under the lock. Room for one more stranger from `address`; false when
  // the newcomer is to be turned away.
  bool room_for_stranger(const Address& address, const Address& group, std::size_t places,
                         std::vector<std::function<void()>>& ends);
  // A stranger connection's request began or ended: it moves in the order.
  void active(Connection& connection);
  // Under the lock: an address's rank is taken out of the order before
  // anything it is ranked by changes, and filed again after.
  void unfile(AddressShare& address);
  void file(AddressShare& address);
  void file_group(GroupShare& group);
  // Under the lock: the stranger connection to end next, of `group` or of
  // them all; none when there is none.
  Connection* pick(const Address* group);
  void evict(Connection& victim, std::vector<std::function<void()>>& ends);
  void count_stranger(Connection& connection);
  void uncount_stranger(Connection& connection);
  void count_known(Connection& connection, std::string identity);
  void uncount_known(Connection& connection);
  void uncount(Connection& connection);
  std::size_t stranger_count(const Address& address, const Address& group) const;
  std::size_t group_count(const Address& group) const;
  std::size_t non_pc() const { return stranger_connections_ + known_; }

  const ConnectionLimits limits_;
  const AddressStanding standing_of_;
  const PcAccounts accounts_;
  mutable std::mutex mutex_;
  std::list<Connection*> listed_;
  std::size_t open_ = 0;
  std::size_t known_ = 0;  // phones' included
  std::size_t phones_ = 0;
  std::atomic<std::size_t> strangers_{0};
  std::atomic<std::size_t> evictions_{0};
  std::size_t stranger_connections_ = 0;
  std::map<Address, GroupShare> stranger_groups_;
  std::set<GroupShare*, GroupRank> ranked_groups_;
  std::uint64_t next_order_ = 0;
  std::uint64_t activity_ = 0;  // orders strangers' moments of activity
  std::map<std::string, std::size_t, std::less<>> known_holders_;
};

// The slots every server of the process shares unless given its own.
std::shared_ptr<ConnectionSlots> process_connection_slots();

}  // namespace velto::admission
