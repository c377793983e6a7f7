/*
 * Decides how long a sign-in try must wait, from a failure count per peer and a budget shared by
 * all peers but loopback. A try goes through `begin`, which takes a shared place, then ends in
 * `failed`, which keeps the place spent, or `succeeded`, which returns it. All state sits behind
 * one lock, and a lock that cannot be had comes back as an error. Callers pass `now`, so no method
 * reads a clock itself.
 */
#include "admission/signin_throttle.hpp"

#include <algorithm>

namespace velto::admission {

SigninThrottle::SigninThrottle(ThrottleLimits limits) : limits_(limits) {}

// An entry quiet for long starts again.
SigninThrottle::Clock::duration SigninThrottle::entry_wait(Entry& entry, Clock::time_point now) const {
  // This writes to the entry even when the caller only asks for a wait. A count of zero is left
  // alone, as its `last_failure` means nothing.
  if (entry.failures > 0 && now - entry.last_failure >= limits_.forget_after) entry = Entry{};
  return std::max(Clock::duration::zero(), entry.blocked_until - now);
}

SigninThrottle::Clock::duration SigninThrottle::wait_in(State& state, const SigninPeer& peer,
                                                        Clock::time_point now) const {
  if (peer.loopback) return entry_wait(state.loopback, now);
  Clock::duration wait = Clock::duration::zero();
  if (auto it = state.peers.find(peer.address); it != state.peers.end()) {
    wait = entry_wait(it->second, now);
    // A count of zero here means `entry_wait` has just reset the entry, so it need not take up
    // room in the table.
    if (it->second.failures == 0) state.peers.erase(it);
  }
  // The budget holds `shared_burst` places; each taken one keeps it from
  // being whole for one more interval.
  if (limits_.shared_burst == 0) return std::max<Clock::duration>(wait, limits_.shared_interval);
  const auto ahead = state.shared_full_at - now;
  // With 10 places and 500 ms the room is 4.5 s: ten tries at once put the full time 5 s ahead, so
  // the next one waits 0.5 s.
  const auto room = limits_.shared_interval * (limits_.shared_burst - 1);
  return std::max<Clock::duration>(wait, ahead - room);
}

Result<SigninThrottle::Clock::duration> SigninThrottle::wait_left(const SigninPeer& peer, Clock::time_point now) {
  auto state = state_.lock();
  if (!state) return std::unexpected(state.error());
  return std::max(Clock::duration::zero(), wait_in(**state, peer, now));
}

Result<SigninThrottle::Clock::duration> SigninThrottle::begin(const SigninPeer& peer, Clock::time_point now) {
  auto state = state_.lock();
  if (!state) return std::unexpected(state.error());
  auto wait = wait_in(**state, peer, now);
  if (wait > Clock::duration::zero()) return wait;
  // Still under the lock of the check above, so two tries cannot both take the last place.
  // Starting from `now` at the earliest keeps a long quiet time from saving up more than the
  // burst.
  if (!peer.loopback) (*state)->shared_full_at = std::max((*state)->shared_full_at, now) + limits_.shared_interval;
  return Clock::duration::zero();
}

// Leaves the shared budget out: the begun try already holds a place there and would otherwise be
// held up by its own.
Result<SigninThrottle::Clock::duration> SigninThrottle::own_wait(const SigninPeer& peer, Clock::time_point now) {
  auto state = state_.lock();
  if (!state) return std::unexpected(state.error());
  if (peer.loopback) return entry_wait((*state)->loopback, now);
  auto it = (*state)->peers.find(peer.address);
  return it == (*state)->peers.end() ? Clock::duration::zero() : entry_wait(it->second, now);
}

void SigninThrottle::count_failure(Entry& entry, Clock::time_point now, Clock::duration longest) const {
  if (entry.failures > 0 && now - entry.last_failure >= limits_.forget_after) entry = Entry{};
  // Stops at the top value, since wrapping to zero would lift the block.
  if (entry.failures < UINT32_MAX) ++entry.failures;
  entry.last_failure = now;
  // With 5 free failures and a first wait of 1 s, the fifth failure blocks for 1 s, the sixth for
  // 2 s and the eighth for 8 s, or for 4 s where `longest` is 4 s.
  if (entry.failures >= limits_.free_failures) {
    // 1 s, 2 s, 4 s ... up to the longest wait; the shift stays small.
    const auto doublings = std::min<std::uint32_t>(entry.failures - limits_.free_failures, 30);
    const auto wait = std::min<Clock::duration>(limits_.first_wait * (std::int64_t{1} << doublings), longest);
    entry.blocked_until = now + wait;
  }
}

Result<std::uint32_t> SigninThrottle::failed(const SigninPeer& peer, Clock::time_point now) {
  auto state = state_.lock();
  if (!state) return std::unexpected(state.error());
  if (peer.loopback) {
    count_failure((*state)->loopback, now, limits_.loopback_longest_wait);
    return (*state)->loopback.failures;
  }
  Table& peers = (*state)->peers;
  auto it = peers.find(peer.address);
  if (it == peers.end()) {
    // Only a new address makes room this way; a failure of one already in the table pushes nobody
    // out.
    if (peers.size() >= limits_.max_peers) evict_one(peers, now);
    it = peers.emplace(peer.address, Entry{}).first;
  }
  count_failure(it->second, now, limits_.longest_wait);
  return it->second.failures;
}

Result<void> SigninThrottle::succeeded(const SigninPeer& peer, Clock::time_point now) {
  auto state = state_.lock();
  if (!state) return std::unexpected(state.error());
  if (peer.loopback) {
    (*state)->loopback = Entry{};
    return {};
  }
  (*state)->peers.erase(peer.address);
  // A right password is no guess: its place goes back.
  auto& full_at = (*state)->shared_full_at;
  // Never earlier than `now`: a budget already whole gains nothing from a returned place.
  full_at = std::max(now, full_at - limits_.shared_interval);
  return {};
}

// A forgotten entry if there is one, else the one whose last failure is oldest.
void SigninThrottle::evict_one(Table& table, Clock::time_point now) const {
  auto oldest = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (now - it->second.last_failure >= limits_.forget_after) {
      // The erase ends the walk, because `it` is no longer valid after it.
      table.erase(it);
      return;
    }
    if (oldest == table.end() || it->second.last_failure < oldest->second.last_failure) oldest = it;
  }
  if (oldest != table.end()) table.erase(oldest);
}

}  // namespace velto::admission
