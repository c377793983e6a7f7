// Bytes the servers hold for their peers: request bodies buffered until the
// request is complete, HTTP/2 streams' decoded headers, and answers not yet
// sent. One budget is shared by every connection, so that many connections
// cannot multiply what one may hold; HTTP/2 keeps it by granting window only
// while it allows (the bytes a peer may send without asking stay below what
// the budget covers, plus the protocol's fixed 64 KiB per connection).
//
// Each address may hold only its share, and strangers together only theirs
// (policy.hpp): the rest stays for the PC and known clients, whatever number
// of addresses a stranger uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "admission/policy.hpp"
#include "admission/standing.hpp"

namespace velto::admission {

struct BufferLimits {
  std::size_t total = policy::buffer_bytes;
  std::size_t per_address = policy::buffer_bytes_per_address;
  std::size_t strangers = policy::stranger_buffer_bytes;
  std::size_t per_stranger_address = policy::stranger_buffer_bytes_per_address;
  std::size_t per_pc_address = policy::buffer_bytes;  // the PC's pages are many: no share of their own
};

class BufferBudget {
 public:
  // Each limit at `total`: anyone may spend all of it.
  explicit BufferBudget(std::size_t total) : BufferBudget(BufferLimits{total, total, total, total, total}) {}
  explicit BufferBudget(BufferLimits limits) : limits_(limits) {}

  // All `n` bytes or none, within every limit that applies to `holder`.
  bool try_take(const Holder& holder, std::size_t n);
  // Bytes already held (an answer that exists): may go past any limit.
  void take(const Holder& holder, std::size_t n);
  // With the holder the bytes were taken with.
  void give_back(const Holder& holder, std::size_t n);

  // True while nothing more may be taken for `holder`.
  bool spent(const Holder& holder) const;

  // Calls `wake` once: at once when `holder` could take `n` bytes now (and
  // returns 0), else from the thread that gives back the bytes that let it.
  // The number it returns cancels the wait.
  using WaitId = std::uint64_t;
  WaitId when_free(const Holder& holder, std::size_t n, std::function<void()> wake);
  // A connection that closes takes its waits with it; a wait already woken
  // or cancelled is ignored.
  void cancel(WaitId id);

  std::size_t in_use() const;
  std::size_t held_by(const Address& address) const;
  std::size_t held_by_strangers() const;
  std::size_t waiting() const;
  const BufferLimits& limits() const { return limits_; }

 private:
  struct Waiter {
    WaitId id;
    Holder holder;
    std::size_t n;
    std::function<void()> wake;
  };
  bool fits(const Holder& holder, std::size_t n) const;  // under the lock
  std::size_t held(const Address& address) const;        // under the lock

  const BufferLimits limits_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::size_t strangers_ = 0;
  std::map<Address, std::size_t> by_address_;  // addresses holding bytes only
  std::vector<Waiter> waiting_;
  WaitId next_wait_ = 1;
};

// The budget every server of the process shares unless given its own.
std::shared_ptr<BufferBudget> process_buffer_budget();

}  // namespace velto::admission
