// The connections the process holds: how many it may hold (overall and per
// peer address), and memory given back to the system after a burst of them:
// once the count has fallen to half of its peak since the last return, the
// allocator's free pages go back (a LAN that once held thousands of
// connections does not keep their memory).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velto::http {

// Connections accepted and not yet closed, of every server of the process.
std::size_t open_connections();

// Velto serves one household or studio: a few dozen browsers, a few pages
// each. The caps keep a stranger's flood of connections from taking every
// descriptor and the memory they hold, while leaving room for the rest.
struct ConnectionLimits {
  std::size_t total = 4096;
  std::size_t per_peer = 256;
};

// The caps for this process: `total` stays below the descriptor limit
// (RLIMIT_NOFILE, less what files, listeners and the mDNS responder need),
// so the cap and not EMFILE decides.
ConnectionLimits default_connection_limits();

// Slots for open connections, shared by every server it is given to. A
// server asks for a slot for each connection it accepts and stops accepting
// while none is left; a connection from a peer address that holds its share
// is closed at once.
class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  explicit ConnectionBudget(ConnectionLimits limits) : limits_(limits) {}

  // Held by a connection while it is open; its end frees the slot.
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<ConnectionBudget> budget, boost::asio::ip::address peer)
        : budget_(std::move(budget)), peer_(peer) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    std::shared_ptr<ConnectionBudget> budget_;
    boost::asio::ip::address peer_;
  };

  // An empty slot when the process or this peer holds all it may.
  Slot admit(const boost::asio::ip::address& peer);
  bool has_room() const;
  // Calls `wake` once, at once when there is room, else from the thread that
  // frees the next slot.
  void when_room(std::function<void()> wake);

  std::size_t open() const;
  std::size_t open_from(const boost::asio::ip::address& peer) const;
  const ConnectionLimits& limits() const { return limits_; }

 private:
  void release(const boost::asio::ip::address& peer);

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_peer_;
  std::vector<std::function<void()>> waiting_;
};

// The budget every server of the process shares unless given its own.
std::shared_ptr<ConnectionBudget> process_connection_budget();

namespace detail {

// When a falling count is worth a return: it has dropped to half of its
// peak and by at least `min_drop` connections. The peak then restarts from
// the count, so a burst that drains costs a few returns, not one per close.
class TrimPolicy {
 public:
  explicit TrimPolicy(std::size_t min_drop) : min_drop_(min_drop) {}
  void opened(std::size_t open_now);
  bool closed(std::size_t open_now);  // true: give memory back now

 private:
  std::size_t min_drop_;
  std::atomic<std::size_t> peak_{0};
};

void connection_opened();
void connection_closed();  // may return free memory to the system

}  // namespace detail
}  // namespace velto::http
