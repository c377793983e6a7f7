/*
 * Keeps a byte budget and a count of refusals for each kind of record. The caller runs take_due
 * before admit, then reads next_due to learn when to return.
 */
#include "log/record_limiter.hpp"

#include <algorithm>

namespace velto::log {

bool RecordLimiter::admit(const Event& event, std::size_t bytes, Clock::time_point now) {
  auto kind = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) {
    return k.message == event.message && k.target == event.target;
  });
  if (kind == kinds_.end()) {
    kinds_.push_back(Kind{event.level, event.target, event.message, now, 0, 0});
    // The push_back may have moved the list's storage, so the iterator is taken afresh.
    kind = std::prev(kinds_.end());
  } else if (now - kind->window_start >= limited_window) {
    // A count still held here is the caller's to take first (take_due).
    kind->window_start = now;
    kind->used = 0;
  }
  // A refused line uses no budget, so a shorter one may still pass: with 16300 of 16384 bytes
  // used, 100 bytes are refused and 80 admitted.
  if (kind->used + bytes <= limited_kind_bytes) {
    kind->used += bytes;
    return true;
  }
  ++kind->suppressed;
  return false;
}

std::vector<RecordLimiter::Suppressed> RecordLimiter::take_due(Clock::time_point now) {
  std::vector<Suppressed> due;
  for (auto& kind : kinds_) {
    if (kind.suppressed == 0 || now - kind.window_start < limited_window) continue;
    due.push_back(Suppressed{kind.level, kind.target, kind.message, kind.suppressed});
    // Only the count is cleared; the window and its used bytes stay until admit renews them.
    kind.suppressed = 0;
  }
  return due;
}

RecordLimiter::Clock::time_point RecordLimiter::next_due() const {
  auto next = Clock::time_point::max();
  for (const auto& kind : kinds_) {
    if (kind.suppressed != 0) next = std::min(next, kind.window_start + limited_window);
  }
  return next;
}

Event RecordLimiter::report(const Suppressed& suppressed) {
  return Event{suppressed.level,
               suppressed.target,
               std::string(suppressed_message),
               {{"record", suppressed.message}, shown("count", std::to_string(suppressed.count))}};
}

}  // namespace velto::log
