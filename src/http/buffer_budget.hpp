// Bytes the servers hold for their peers: request bodies buffered until the
// request is complete and answers not yet sent. One budget is shared by
// every connection, so that many connections cannot multiply what one may
// hold; HTTP/2 keeps it by granting window only while it allows (the bytes
// a peer may send without asking stay below what the budget covers, plus
// the protocol's fixed 64 KiB per connection).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velto::http {

class BufferBudget {
 public:
  explicit BufferBudget(std::size_t limit) : limit_(limit) {}

  // All `n` bytes or none, within the limit.
  bool try_take(std::size_t n);
  // Bytes already held (an answer that exists): may go past the limit.
  void take(std::size_t n);
  void give_back(std::size_t n);

  // True while nothing more may be taken.
  bool spent() const { return in_use() >= limit_; }
  // Calls `wake` once: at once when `n` bytes could be taken now, else from
  // the thread that gives bytes back next.
  void when_free(std::size_t n, std::function<void()> wake);

  std::size_t in_use() const { return in_use_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<bool> has_waiters_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> waiting_;
};

// The budget every server of the process shares unless given its own: what
// a household's uploads (a profile import, SDP offers) need at once, with
// room to spare.
inline constexpr std::size_t process_buffer_limit = 32 * 1024 * 1024;
std::shared_ptr<BufferBudget> process_buffer_budget();

}  // namespace velto::http
