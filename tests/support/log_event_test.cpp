/*
 * Checks the log event matchers against one event that is really logged and captured. The event
 * must first match its full description, then a table of near misses, each differing in one part,
 * must fail to match. For each miss the test also reads the text a failed assertion would print
 * and looks for the word that points to the difference.
 */
#include "support/log_event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"

namespace velto::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Joins what the matcher expects with its account of the mismatch, much as a failed EXPECT_THAT
// shows both. The matcher has to reject the event; if it accepts, the expectation here fails the
// test.
std::string why_not(const ::testing::Matcher<const log::Event&>& matcher, const log::Event& event) {
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(matcher.MatchAndExplain(event, &listener));
  return ::testing::DescribeMatcher<const log::Event&>(matcher) + " / " + listener.str();
}

TEST(LogEventMatcher, MatchesTheWholeEventAndNamesWhatDiffers) {
  LogCapture capture;
  log::warn("velto::web", "port unavailable", {{"port", "80"}, log::shown("error", "in use")});
  auto events = capture.events();
  // Has to stop the test on a wrong count, because the next line indexes the first event.
  ASSERT_EQ(events.size(), 1u);
  const log::Event& event = events[0];

  EXPECT_THAT(events, ElementsAre(LogEvent(log::Level::warn, "velto::web", "port unavailable",
                                           {{"port", "80"}, {"error", "in use"}})));
  EXPECT_THAT(event, LogEventWithField("port unavailable", "error", "in use"));

  struct Case {
    const char* name;
    ::testing::Matcher<const log::Event&> matcher;
    const char* named;  // what the failure message must mention
  };
  const Case cases[] = {
      {"level", LogEvent(log::Level::info, "velto::web", "port unavailable", {{"port", "80"}, {"error", "in use"}}),
       "info"},
      {"target", LogEvent(log::Level::warn, "velto", "port unavailable", {{"port", "80"}, {"error", "in use"}}),
       "target"},
      {"message", LogEvent(log::Level::warn, "velto::web", "port free", {{"port", "80"}, {"error", "in use"}}),
       "port free"},
      {"a field missing", LogEvent(log::Level::warn, "velto::web", "port unavailable", {{"port", "80"}}),
       "fields"},
      {"fields out of order",
       LogEvent(log::Level::warn, "velto::web", "port unavailable", {{"error", "in use"}, {"port", "80"}}),
       "fields"},
      {"a value", LogEventWithField("port unavailable", "port", "81"), "81"},
      {"a key", LogEventWithField("port unavailable", "ports", "80"), "ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(event, Not(c.matcher));
    // In the "level" case the event is a warning, so "info" can only come from the matcher's own
    // description, printed by name.
    EXPECT_THAT(why_not(c.matcher, event), HasSubstr(c.named));
  }
}

}  // namespace
}  // namespace velto::test
