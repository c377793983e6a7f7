// Matchers for captured log events (see log_capture.hpp), so that a test
// states the whole event it expects and a mismatch names the part that
// differs:
//
//   EXPECT_THAT(capture.events(),
//               ElementsAre(LogEvent(log::Level::info, log::signaling, "receiver registered",
//                                    {{"device_id", "cam"}, {"receiver_id", "obs"}})));
//   EXPECT_THAT(capture.events(), Contains(LogEventWithField("port unavailable", "port", "80")));
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace velto::log {

// Names a level in a failure message instead of a number.
inline void PrintTo(Level level, std::ostream* out) {
  static const char* const names[] = {"trace", "debug", "info", "warn", "error"};
  *out << names[static_cast<int>(level)];
}

}  // namespace velto::log

namespace velto::test {

using LogFields = std::vector<std::pair<std::string, std::string>>;

// A field with this key and value.
inline ::testing::Matcher<const log::Field&> LogField(std::string key, std::string value) {
  return ::testing::AllOf(::testing::Field("key", &log::Field::key, std::move(key)),
                          ::testing::Field("value", &log::Field::value, std::move(value)));
}

// Level, target and message as given, and exactly these fields in this order.
inline ::testing::Matcher<const log::Event&> LogEvent(log::Level level, std::string target,
                                                      std::string message, LogFields fields = {}) {
  std::vector<::testing::Matcher<const log::Field&>> each;
  for (auto& [key, value] : fields) each.push_back(LogField(std::move(key), std::move(value)));
  return ::testing::AllOf(::testing::Field("level", &log::Event::level, level),
                          ::testing::Field("target", &log::Event::target, std::move(target)),
                          ::testing::Field("message", &log::Event::message, std::move(message)),
                          ::testing::Field("fields", &log::Event::fields,
                                           ::testing::ElementsAreArray(each)));
}

// An event with this message that has, among its fields, this one.
inline ::testing::Matcher<const log::Event&> LogEventWithField(std::string message, std::string key,
                                                               std::string value) {
  return ::testing::AllOf(
      ::testing::Field("message", &log::Event::message, std::move(message)),
      ::testing::Field("fields", &log::Event::fields,
                       ::testing::Contains(LogField(std::move(key), std::move(value)))));
}

}  // namespace velto::test
