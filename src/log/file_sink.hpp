// The log file: one line per record, appended with a single write so that
// lines of different threads never interleave.
//
//   2026-12-15T22:17:59.123456Z  INFO velto: shutdown requested
//   2026-12-15T22:18:00.000001Z  WARN velto: failed to open dashboard url="http://localhost:46392/" error="…"
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "log/log.hpp"
#include "log/record_limiter.hpp"

namespace velto::log {

// Each text of a line (the message and every field's value) takes at most
// this many bytes, escapes included; a longer one is cut between two
// characters and followed by `[cut: N bytes in all]`, outside the quotes.
inline constexpr std::size_t max_text_bytes = 1024;

std::string format_line(const Event& event, std::chrono::system_clock::time_point when);

class FileSink {
 public:
  using Clock = RecordLimiter::Clock;

  // Creates the file when missing; never truncates it. `clock` times the
  // windows of the limited records.
  static Result<std::shared_ptr<FileSink>> open(const std::filesystem::path& file,
                                                std::function<Clock::time_point()> clock = Clock::now);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // A limited record beyond its kind's share is only counted; any record
  // first brings out the counts whose window is over.
  void write(const Event& event);
  // Writes every count still held.
  void flush();

 private:
  FileSink(int fd, std::function<Clock::time_point()> clock) : fd_(fd), clock_(std::move(clock)) {}
  void append(std::string_view line);
  void report(const std::vector<RecordLimiter::Suppressed>& due);

  int fd_;
  std::function<Clock::time_point()> clock_;
  std::mutex limiter_mutex_;
  RecordLimiter limiter_;
  // limiter_.next_due(), so that an ordinary record looks at the clock and
  // takes the lock only while a count waits.
  std::atomic<Clock::rep> next_due_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace velto::log
