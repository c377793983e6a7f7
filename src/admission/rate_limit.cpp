/*
 * Holds each key to its rate with one stored time point instead of a token count: `take` moves it
 * one interval on, `give_back` one interval back, both under the same mutex. A key without an
 * entry counts as full, so dropping an entry whose time has passed changes no answer.
 */
#include "admission/rate_limit.hpp"

#include <algorithm>
#include <utility>

namespace velto::admission {

RateLimiter::RateLimiter(RateLimitOptions options) : options_(std::move(options)) {}

void RateLimiter::forget_full(Clock::time_point now) {
  std::erase_if(full_at_, [&](const auto& entry) { return entry.second <= now; });
}

std::optional<std::chrono::steady_clock::duration> RateLimiter::take(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto now = options_.clock();
  // A request may go while its bucket is full again within `burst - 1`
  // intervals of now.
  const auto slack = options_.interval * static_cast<long>(options_.burst > 0 ? options_.burst - 1 : 0);
  auto it = full_at_.find(std::string(key));
  if (it == full_at_.end()) {
    // The sweep walks the whole table, so it runs only when a new key finds the table at its
    // limit.
    if (full_at_.size() >= options_.max_keys) forget_full(now);
    if (full_at_.size() >= options_.max_keys) return options_.interval;
    if (options_.burst == 0) return options_.interval;
    full_at_.emplace(std::string(key), now + options_.interval);
    return std::nullopt;
  }
  auto from = std::max(it->second, now);
  // With burst 3 and interval 1 s the slack is 2 s: three calls at once put the time 3 s ahead, so
  // a fourth waits 3 - 2 = 1 s.
  if (from - now > slack) return from - now - slack;
  it->second = from + options_.interval;
  return std::nullopt;
}

void RateLimiter::give_back(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = full_at_.find(std::string(key));
  if (it == full_at_.end()) return;
  it->second -= options_.interval;
  if (it->second <= options_.clock()) full_at_.erase(it);
}

std::string retry_after_seconds(std::chrono::steady_clock::duration wait) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::to_string(std::max<long long>(seconds, 1));
}

}  // namespace velto::admission
