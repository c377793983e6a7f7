// Requests of one kind per key (a peer address): a burst at once, then one
// per `interval`. Each key keeps only the moment its bucket is full again;
// keys already full are forgotten, and at most `max_keys` are held, so
// that requests from many addresses cannot grow the table: a new key
// beyond that waits like a key with an empty bucket.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velto::admission {

struct RateLimitOptions {
  std::size_t burst = 1;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
  std::size_t max_keys = 4096;
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimitOptions options);

  // Takes a place for one request: none when it may go ahead, else how long
  // until a place is free (the request is not counted).
  std::optional<std::chrono::steady_clock::duration> take(std::string_view key);
  // Returns the place of a request that turned out not to count.
  void give_back(std::string_view key);

 private:
  using Clock = std::chrono::steady_clock;
  void forget_full(Clock::time_point now);

  RateLimitOptions options_;
  std::mutex mutex_;
  // When each key's bucket is full again; each request moves it one interval on.
  std::unordered_map<std::string, Clock::time_point> full_at_;
};

// Whole seconds for a Retry-After field: the wait rounded up, at least 1.
std::string retry_after_seconds(std::chrono::steady_clock::duration wait);

}  // namespace velto::admission
