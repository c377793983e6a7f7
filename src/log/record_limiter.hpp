// How the file keeps a flood of limited records (log.hpp: emit_limited)
// from filling the disk: of each kind, a target and a message, at most
// `limited_kind_bytes` of lines per `limited_window`; the records beyond are
// only counted, and once the window is over the count is written as one
// record "similar records suppressed".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace velto::log {

// Room for some sixty ordinary lines of a kind a minute (a few phones
// starting at once), and for a dozen kinds a flood of every one of them
// adds under 12 MiB an hour.
inline constexpr std::size_t limited_kind_bytes = 16 * 1024;
inline constexpr std::chrono::seconds limited_window{60};

inline constexpr std::string_view suppressed_message = "similar records suppressed";

// Not locked: its owner serialises the calls.
class RecordLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Suppressed {
    Level level;
    std::string target;
    std::string message;
    std::uint64_t count = 0;
  };

  // Whether a line of `bytes` of this record's kind may be written at
  // `now`; when not, the record is counted.
  bool admit(const Event& event, std::size_t bytes, Clock::time_point now);

  // The counts of the kinds whose window is over at `now` (all of them with
  // `now` at its maximum), taken out.
  std::vector<Suppressed> take_due(Clock::time_point now);

  // When take_due will first have something; the maximum while nothing is counted.
  Clock::time_point next_due() const;

  // The record that reports a count.
  static Event report(const Suppressed& suppressed);

 private:
  struct Kind {
    Level level;
    std::string target;
    std::string message;
    Clock::time_point window_start;
    std::size_t used = 0;
    std::uint64_t suppressed = 0;
  };
  // Few kinds, all the code's own: a list is enough.
  std::vector<Kind> kinds_;
};

}  // namespace velto::log
