// The log file: one line per record, appended with a single write so that
// lines of different threads never interleave.
//
//   2026-12-15T22:17:59.123456Z  INFO velto: shutdown requested
//   2026-12-15T22:18:00.000001Z  WARN velto: failed to open dashboard url="http://localhost:46392/" error="…"
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "log/log.hpp"

namespace velto::log {

std::string format_line(const Event& event, std::chrono::system_clock::time_point when);

class FileSink {
 public:
  // Creates the file when missing; never truncates it.
  static Result<std::shared_ptr<FileSink>> open(const std::filesystem::path& file);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(const Event& event);

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velto::log
