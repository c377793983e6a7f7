/*
 * Checks how a filter text becomes a level per target: parse rejects a malformed text, allows
 * applies the longest matching entry, and from_environment uses a built-in default when the
 * variable is unset or does not parse.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

namespace velto::log {
namespace {

TEST(LevelFilter, LongestMatchingTargetDecides) {
  auto f = LevelFilter::parse("warn,velto::web=debug,velto=info,noisy=off");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->allows(Level::debug, "velto::web"));
  // No entry names velto::mdns, so velto=info decides and debug is dropped; the bare warn covers
  // only targets that no named entry matches.
  EXPECT_FALSE(f->allows(Level::debug, "velto::mdns"));
  EXPECT_TRUE(f->allows(Level::info, "velto::mdns"));
  EXPECT_FALSE(f->allows(Level::info, "other"));
  EXPECT_TRUE(f->allows(Level::warn, "other"));
  EXPECT_FALSE(f->allows(Level::error, "noisy::thing"));
}

TEST(LevelFilter, UncoveredRecordsAreDropped) {
  auto f = LevelFilter::parse("velto=info");
  EXPECT_FALSE(f->allows(Level::error, "http::request"));
}

TEST(LevelFilter, InvalidTextsDoNotParse) {
  // One bad entry rejects the whole text, even after a good one, as in "velto=info,garbage=".
  for (const char* bad : {"velto=loud", "=info", "a b=info", "velto=info,garbage=", "[span]=info"}) {
    EXPECT_FALSE(LevelFilter::parse(bad)) << bad;
  }
  EXPECT_TRUE(LevelFilter::parse("velto=INFO, http::request = debug"));
}

TEST(FilterFromEnvironment, DefaultKeepsOwnInfoRequestsAndTraceRefusals) {
  // The cast lets the list deduce one element type, const char*; a bare nullptr beside string
  // literals would not compile.
  for (const char* value : {static_cast<const char*>(nullptr), "velto=loud", "\xFF"}) {
    auto f = LevelFilter::from_environment(value);
    EXPECT_TRUE(f.allows(Level::info, "velto::signaling"));
    EXPECT_FALSE(f.allows(Level::debug, "velto"));
    EXPECT_TRUE(f.allows(Level::info, http_request));
    EXPECT_FALSE(f.allows(Level::debug, http_request));
    EXPECT_TRUE(f.allows(Level::trace, http_rejection));
    EXPECT_FALSE(f.allows(Level::error, "elsewhere"));
  }
}

TEST(FilterFromEnvironment, OwnTargetStaysAtInfoButLongerOwnTargetsFollowTheVariable) {
  auto f = LevelFilter::from_environment("velto=debug,velto::web=trace");
  EXPECT_FALSE(f.allows(Level::debug, "velto"));
  EXPECT_FALSE(f.allows(Level::debug, "velto::mdns"));
  EXPECT_TRUE(f.allows(Level::trace, "velto::web"));
  // A valid variable replaces the default whole.
  EXPECT_FALSE(f.allows(Level::trace, http_rejection));
  // The variable cannot silence the bare own target either: velto=off still lets info through.
  auto off = LevelFilter::from_environment("velto=off");
  EXPECT_TRUE(off.allows(Level::info, "velto"));
}

}  // namespace
}  // namespace velto::log
