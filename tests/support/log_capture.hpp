// Collects log events for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace velto::test {

class LogCapture {
 public:
  LogCapture() {
    log::set_filter({});
    log::set_sink([this](const log::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  ~LogCapture() { log::set_sink({}); }

  std::vector<log::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::Event> events_;
};

}  // namespace velto::test
