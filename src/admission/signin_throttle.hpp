// Failed administrator sign-ins. There is one account, so the guesses of
// every address but the PC's own count against one shared budget: after a
// small burst, one hashed guess per interval however many addresses send
// them, and the rest are refused without hashing. Within it each address
// still has its own count (a few failures in a row, then a wait that doubles
// after each further failure), so that one guesser waits longer than a
// colleague who mistyped. The PC itself (loopback) keeps a count of its own
// that no stranger touches, and its waits stay short: another account on
// the PC that guesses must not keep the owner out for long.
//
// A try holds a place in the shared budget from `begin` on, so that tries
// hashed at the same time cannot pass the budget; a success gives it back.
// The table of addresses is bounded: past its size the entry touched
// longest ago goes, and an entry without a failure for a while is forgotten.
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
  // All addresses but loopback together: 10 + 2 a second is at most 40
  // hashed guesses in 15 s, and no more with more addresses.
  std::uint32_t shared_burst = 10;
  std::chrono::milliseconds shared_interval{500};
  // The PC's own count: the same free failures and doubling, but never
  // more than a few seconds of waiting.
  std::chrono::seconds loopback_longest_wait{4};
};

// Who signs in: the peer's address, and whether the request comes from the
// PC itself.
struct SigninPeer {
  std::string address;
  bool loopback = false;
};

class SigninThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SigninThrottle(ThrottleLimits limits = {});

  // How long the peer still has to wait; zero when it may try now. Takes
  // nothing: for the cheap check before a try queues for hashing.
  Result<Clock::duration> wait_left(const SigninPeer& peer, Clock::time_point now);
  // The same, but a zero answer takes a place in the shared budget for the
  // try that follows (none for loopback).
  Result<Clock::duration> begin(const SigninPeer& peer, Clock::time_point now);
  // The peer's own wait alone (its address's count, or the PC's), for a
  // begun try to check once more just before its hash: tries begun side by
  // side must not all pass when one of them ends in a failure.
  Result<Clock::duration> own_wait(const SigninPeer& peer, Clock::time_point now);
  // Counts one more failure of a begun try; returns the peer's failures in
  // a row (for loopback, the PC's).
  Result<std::uint32_t> failed(const SigninPeer& peer, Clock::time_point now);
  // Ends the peer's count and gives the try's place back.
  Result<void> succeeded(const SigninPeer& peer, Clock::time_point now);

 private:
  struct Entry {
    std::uint32_t failures = 0;
    Clock::time_point last_failure;
    Clock::time_point blocked_until;
  };
  using Table = std::unordered_map<std::string, Entry>;
  struct State {
    Table peers;           // every address but loopback, each apart
    Entry loopback;        // the PC itself
    Clock::time_point shared_full_at;  // when the shared budget is whole again
  };

  Clock::duration wait_in(State& state, const SigninPeer& peer, Clock::time_point now) const;
  Clock::duration entry_wait(Entry& entry, Clock::time_point now) const;
  void count_failure(Entry& entry, Clock::time_point now, Clock::duration longest) const;
  void evict_one(Table& table, Clock::time_point now) const;

  ThrottleLimits limits_;
  Guarded<State> state_{std::string(throttle_poisoned_message)};
};

}  // namespace velto::admission
