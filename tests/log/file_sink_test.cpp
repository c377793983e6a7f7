#include "log/file_sink.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velto::log {
namespace {

TEST(FormatLine, HasTimeLevelTargetMessageAndFields) {
  Event e{Level::warn, "velto", "failed to open dashboard",
          {{"url", "http://localhost:1/"}, {"error", "no \"xdg-open\"\n\t\x01"}, shown("status", "404")}};
  auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1'765'837'079'000'042));
  EXPECT_EQ(format_line(e, when),
            "2025-12-15T22:17:59.000042Z  WARN velto: failed to open dashboard url=\"http://localhost:1/\" "
            "error=\"no \\\"xdg-open\\\"\\n\\t\\u{1}\" status=404\n");
  EXPECT_EQ(format_line({Level::error, "velto::web", "x", {}}, when), "2025-12-15T22:17:59.000042Z ERROR velto::web: x\n");
}

TEST(FileSink, AppendsAndNeverTruncates) {
  auto path = std::filesystem::path(testing::TempDir()) / "velto-log-test.log";
  std::filesystem::remove(path);
  { std::ofstream(path) << "old line\n"; }
  {
    auto sink = FileSink::open(path);
    ASSERT_TRUE(sink);
    (*sink)->write({Level::info, "velto", "shutdown requested", {}});
  }
  auto sink = FileSink::open(path);
  (*sink)->write({Level::info, "velto", "again", {}});
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  EXPECT_TRUE(text.starts_with("old line\n"));
  EXPECT_NE(text.find("Z  INFO velto: shutdown requested\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Z  INFO velto: again\n"));
  EXPECT_FALSE(FileSink::open(path / "not-a-dir" / "x.log"));
}

}  // namespace
}  // namespace velto::log
