// Slots for open connections, shared by every server they are given to. At
// the cap a newcomer does not wait behind strangers' idle connections: a
// stranger connection is ended to make room, from the address that holds
// the most, the one idle longest (no request in progress; PINGs and
// SETTINGS are no request); a stranger from that address itself is turned
// away instead. Strangers may
// hold only their share of the slots (policy.hpp); the PC and known clients
// may use every slot, the strangers' too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "admission/policy.hpp"
#include "admission/standing.hpp"

namespace velto::admission {

struct ConnectionLimits {
  std::size_t total = policy::connections;
  std::size_t per_address = policy::connections_per_address;  // for every address but the PC's
  std::size_t strangers = policy::stranger_connections;
};

// The limits for this process: `total` stays below the descriptor limit
// (RLIMIT_NOFILE, less what files, listeners and the mDNS responder need),
// so the cap and not EMFILE decides; the other two shrink with it.
ConnectionLimits default_connection_limits();

class ConnectionSlots;

// One open connection's place, held by the connection until it closes.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(std::shared_ptr<ConnectionSlots> slots, Address address, Standing standing);
  ~Connection();  // frees the slot
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Address& address() const { return address_; }
  Standing standing() const { return standing_.load(std::memory_order_relaxed); }
  Holder holder() const { return {address_, standing()}; }
  // A request on the connection proved more: the connection keeps it.
  void prove(Standing standing);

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
  // while strangers hold more than half of their share.
  Clock::duration idle_limit(Clock::duration normal) const;

 private:
  friend class ConnectionSlots;

  std::shared_ptr<ConnectionSlots> slots_;
  const Address address_;
  std::atomic<Standing> standing_;
  std::atomic<int> in_progress_{0};
  std::atomic<Clock::rep> last_active_;
  mutable std::mutex evict_mutex_;
  std::function<void()> end_;
  bool evicted_ = false;
  // Under the slots' lock: where the connection is listed, and whether it
  // still counts (an evicted one has given its slot to another).
  std::list<Connection*>::iterator listed_;
  bool counted_ = false;
};

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // `standing_of_address`: what an address alone proves (tests stand other
  // loopback addresses in for the LAN).
  using AddressStanding = Standing (*)(const Address&);
  explicit ConnectionSlots(ConnectionLimits limits, AddressStanding standing_of_address = &standing_of)
      : limits_(limits), standing_of_(standing_of_address) {}

  // A place for a new connection from `address` (PC or stranger by the
  // address alone), or none when even eviction cannot make room: its address
  // holds its share, or every slot is held by the PC and known clients.
  std::shared_ptr<Connection> admit(const Address& address);

  std::size_t open() const;
  std::size_t open_from(const Address& address) const;
  std::size_t strangers() const { return strangers_.load(std::memory_order_relaxed); }
  std::size_t evictions() const { return evictions_.load(std::memory_order_relaxed); }
  const ConnectionLimits& limits() const { return limits_; }

 private:
  friend class Connection;
  void release(Connection& connection);
  void proven(Connection& connection, Standing from, Standing to);
  // Under the lock: takes the stranger connection to end out of the count,
  // from an address holding at least `from_at_least`; null when there is none.
  Connection* evict_one(std::size_t from_at_least);
  std::size_t count_of(const Address& address) const;  // under the lock
  std::size_t most_from_one_address() const;           // under the lock
  void uncount(Connection& connection);

  const ConnectionLimits limits_;
  const AddressStanding standing_of_;
  mutable std::mutex mutex_;
  std::list<Connection*> listed_;
  std::size_t open_ = 0;
  std::atomic<std::size_t> strangers_{0};
  std::atomic<std::size_t> evictions_{0};
  std::map<Address, std::size_t> per_address_;  // every counted address but the PC's
};

// The slots every server of the process shares unless given its own.
std::shared_ptr<ConnectionSlots> process_connection_slots();

}  // namespace velto::admission
