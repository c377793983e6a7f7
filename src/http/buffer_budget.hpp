// Bytes the servers hold for their peers: request bodies buffered until the
// request is complete and answers not yet sent. One budget is shared by
// every connection, so that many connections cannot multiply what one may
// hold; HTTP/2 keeps it by granting window only while it allows (the bytes
// a peer may send without asking stay below what the budget covers, plus
// the protocol's fixed 64 KiB per connection). One peer address may hold
// only a share of it, so a stranger's connections cannot spend what every
// other address needs.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velto::http {

class BufferBudget {
 public:
  using Peer = boost::asio::ip::address;

  // `per_peer` at `limit`: any one address may spend all of it.
  explicit BufferBudget(std::size_t limit) : BufferBudget(limit, limit) {}
  BufferBudget(std::size_t limit, std::size_t per_peer) : limit_(limit), per_peer_(per_peer) {}

  // All `n` bytes or none, within the limit and within the peer's share.
  bool try_take(const Peer& peer, std::size_t n);
  // Bytes already held (an answer that exists): may go past either.
  void take(const Peer& peer, std::size_t n);
  void give_back(const Peer& peer, std::size_t n);

  // True while nothing more may be taken for `peer`.
  bool spent(const Peer& peer) const;
  // Calls `wake` once: at once when `peer` could take `n` bytes now, else
  // from the thread that gives back the bytes that let it.
  void when_free(const Peer& peer, std::size_t n, std::function<void()> wake);

  std::size_t in_use() const;
  std::size_t held_by(const Peer& peer) const;
  std::size_t limit() const { return limit_; }
  std::size_t per_peer() const { return per_peer_; }

 private:
  struct Waiter {
    Peer peer;
    std::size_t n;
    std::function<void()> wake;
  };
  bool fits(const Peer& peer, std::size_t n) const;  // under the lock
  std::size_t held(const Peer& peer) const;          // under the lock

  const std::size_t limit_;
  const std::size_t per_peer_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::map<Peer, std::size_t> by_peer_;  // addresses holding bytes only
  std::vector<Waiter> waiting_;
};

// The budget every server of the process shares unless given its own: what
// a household's uploads (a profile import, SDP offers) need at once, with
// room to spare; one address may hold a quarter of it (several profile
// imports at once), the rest stays for everybody else.
inline constexpr std::size_t process_buffer_limit = 32 * 1024 * 1024;
inline constexpr std::size_t process_buffer_per_peer = process_buffer_limit / 4;
std::shared_ptr<BufferBudget> process_buffer_budget();

}  // namespace velto::http
