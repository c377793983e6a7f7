// Collects the log events emitted while it lives (every level, every target).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace velto::test {

// The sink holds a pointer to this object, so a capture must stay at one address; that is why
// copying is deleted.
class LogCapture {
 public:
  LogCapture() {
    log::set_filter({});
    log::set_sink([this](const log::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  // Puts an empty sink in place of ours, not whichever sink was set before the capture.
  ~LogCapture() { log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so a caller can walk it while other threads still log.
  std::vector<log::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }

  std::vector<log::Event> with_message(std::string_view message) const {
    std::vector<log::Event> out;
    for (const auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Gives the first field with this key; nullopt tells a missing field from one whose value is
  // empty.
  static std::optional<std::string> field(const log::Event& e, std::string_view key) {
    for (const auto& f : e.fields) {
      if (f.key == key) return f.value;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::Event> events_;
};

}  // namespace velto::test
