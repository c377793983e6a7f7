// Failed administrator sign-ins, counted per peer address: after a few in a
// row the address waits, twice as long after each further failure, and its
// tries are refused without hashing until the wait is over. A success ends
// the count. Each address has its own count, so a flood from one address
// never keeps the administrator out from another one or from the PC itself.
//
// The table is bounded: past its size the entry touched longest ago goes,
// and an entry without a failure for a while is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "common/guarded.hpp"

namespace velto::admission {

inline constexpr std::string_view throttle_poisoned_message = "sign-in throttle mutex poisoned";

struct ThrottleLimits {
  std::uint32_t free_failures = 5;  // failures in a row before the first wait
  std::chrono::seconds first_wait{1};
  std::chrono::seconds longest_wait{5 * 60};
  std::chrono::seconds forget_after{15 * 60};  // since the last failure
  std::size_t max_peers = 4096;
};

class SigninThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SigninThrottle(ThrottleLimits limits = {});

  // How long the peer still has to wait; zero when it may try now.
  Result<Clock::duration> wait_left(std::string_view peer, Clock::time_point now);
  // Counts one more failure; returns the peer's failures in a row.
  Result<std::uint32_t> failed(std::string_view peer, Clock::time_point now);
  Result<void> succeeded(std::string_view peer);

 private:
  struct Entry {
    std::uint32_t failures = 0;
    Clock::time_point last_failure;
    Clock::time_point blocked_until;
  };
  using Table = std::unordered_map<std::string, Entry>;

  void evict_one(Table& table, Clock::time_point now);

  ThrottleLimits limits_;
  Guarded<Table> table_{std::string(throttle_poisoned_message)};
};

}  // namespace velto::admission
