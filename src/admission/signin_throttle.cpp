#include "admission/signin_throttle.hpp"

#include <algorithm>

namespace velto::admission {

SigninThrottle::SigninThrottle(ThrottleLimits limits) : limits_(limits) {}

Result<SigninThrottle::Clock::duration> SigninThrottle::wait_left(std::string_view peer, Clock::time_point now) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto it = (*table)->find(std::string(peer));
  if (it == (*table)->end()) return Clock::duration::zero();
  if (now - it->second.last_failure >= limits_.forget_after) {
    (*table)->erase(it);
    return Clock::duration::zero();
  }
  return std::max(Clock::duration::zero(), it->second.blocked_until - now);
}

Result<std::uint32_t> SigninThrottle::failed(std::string_view peer, Clock::time_point now) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto it = (*table)->find(std::string(peer));
  if (it == (*table)->end()) {
    if ((*table)->size() >= limits_.max_peers) evict_one(**table, now);
    it = (*table)->emplace(std::string(peer), Entry{}).first;
  } else if (now - it->second.last_failure >= limits_.forget_after) {
    it->second = Entry{};
  }
  Entry& entry = it->second;
  if (entry.failures < UINT32_MAX) ++entry.failures;
  entry.last_failure = now;
  if (entry.failures >= limits_.free_failures) {
    // 1 s, 2 s, 4 s ... up to the longest wait; the shift stays small.
    const auto doublings = std::min<std::uint32_t>(entry.failures - limits_.free_failures, 30);
    const auto wait = std::min<Clock::duration>(limits_.first_wait * (std::int64_t{1} << doublings),
                                                limits_.longest_wait);
    entry.blocked_until = now + wait;
  }
  return entry.failures;
}

Result<void> SigninThrottle::succeeded(std::string_view peer) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  (*table)->erase(std::string(peer));
  return {};
}

// A forgotten entry if there is one, else the one whose last failure is oldest.
void SigninThrottle::evict_one(Table& table, Clock::time_point now) {
  auto oldest = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (now - it->second.last_failure >= limits_.forget_after) {
      table.erase(it);
      return;
    }
    if (oldest == table.end() || it->second.last_failure < oldest->second.last_failure) oldest = it;
  }
  if (oldest != table.end()) table.erase(oldest);
}

}  // namespace velto::admission
