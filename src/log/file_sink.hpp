// The log file: one line per record, appended with a single write so that
// lines of different threads never interleave. At its size limit the file
// becomes velto.log.1 (replacing the one before) and a new one begins, so
// the log never takes more than twice the limit on disk. When it cannot be
// moved aside, the file begins anew in place instead (its first line says
// why), and standard error hears of it once: the bound holds either way.
//
//   2026-12-15T22:17:59.123456Z  INFO velto: shutdown requested
//   2026-12-15T22:18:00.000001Z  WARN velto: failed to open dashboard url="http://localhost:46392/" error="…"
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

// The size at which the file is rotated; with the one older file kept, the
// log's share of the disk stays under twice this.
inline constexpr std::uint64_t max_file_bytes = 16 * 1024 * 1024;

std::string format_line(const Event& event, std::chrono::system_clock::time_point when);

class FileSink {
 public:
  using Clock = RecordLimiter::Clock;

  // Told, once until a rotation succeeds again, that the file could not be
  // moved aside; by default standard error is.
  using Complaint = std::function<void(std::string_view)>;
  static void complain_on_stderr(std::string_view text);

  // Creates the file when missing; never truncates it but to keep its
  // bound. `clock` times the windows of the limited records. A line that
  // would take the file past `max_bytes` first moves it to the same name
  // with ".1" added.
  static Result<std::shared_ptr<FileSink>> open(const std::filesystem::path& file,
                                                std::function<Clock::time_point()> clock = Clock::now,
                                                std::uint64_t max_bytes = max_file_bytes,
                                                Complaint complain = complain_on_stderr);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // A limited record beyond its kind's share is only counted; any record
  // first brings out the counts whose window is over.
  void write(const Event& event);
  // Writes every count still held.
  void flush();

 private:
  FileSink(std::filesystem::path path, int fd, std::uint64_t size, std::uint64_t max_bytes,
           std::function<Clock::time_point()> clock, Complaint complain)
      : path_(std::move(path)), fd_(fd), max_bytes_(max_bytes), size_(size), clock_(std::move(clock)),
        complain_(std::move(complain)) {}
  void append(std::string_view line);
  // False when the line would not fit and the file could not be made room in.
  bool rotate(std::size_t next_line);
  // Under file_mutex_ alone: empties the current file for the lines to come.
  bool begin_anew(const std::string& failed_step, int error);
  void report(const std::vector<RecordLimiter::Suppressed>& due);

  const std::filesystem::path path_;
  // Writers share the file; a rotation, which swaps it, has it alone.
  std::shared_mutex file_mutex_;
  int fd_;
  const std::uint64_t max_bytes_;
  std::atomic<std::uint64_t> size_;  // of the current file, as far as this sink wrote it
  std::function<Clock::time_point()> clock_;
  const Complaint complain_;
  bool rotation_failing_ = false;  // under file_mutex_; said once until a rotation succeeds
  std::mutex limiter_mutex_;
  RecordLimiter limiter_;
  // limiter_.next_due(), so that an ordinary record looks at the clock and
  // takes the lock only while a count waits.
  std::atomic<Clock::rep> next_due_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace velto::log
