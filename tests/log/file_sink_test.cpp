#include "log/file_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// What a client may put into a logged text, and what the line then holds.
TEST(FormatLine, EscapesEveryCharacterThatCouldBreakOrDisguiseTheLine) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view quoted;  // as a text field writes it, quotes left off
    std::string_view shown;   // as a shown field writes it
  };
  const Case cases[] = {
      {"plain and non-Latin text", "cam \xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9 \xC3\xA9",
       "cam \xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9 \xC3\xA9", "cam \xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9 \xC3\xA9"},
      {"quote and backslash", "say \"hi\" \\n", "say \\\"hi\\\" \\\\n", "say \"hi\" \\n"},
      {"named C0 controls", std::string_view("a\tb\rc\nd\0e", 9), "a\\tb\\rc\\nd\\0e", "a\\tb\\rc\\nd\\0e"},
      {"other C0 controls", "\x1B[31mred\x07\x08\x0C", "\\u{1b}[31mred\\u{7}\\u{8}\\u{c}",
       "\\u{1b}[31mred\\u{7}\\u{8}\\u{c}"},
      {"DEL", "a\x7F", "a\\u{7f}", "a\\u{7f}"},
      {"C1 controls (NEL, CSI)", "a\xC2\x85" "b\xC2\x9B", "a\\u{85}b\\u{9b}", "a\\u{85}b\\u{9b}"},
      {"first character past C1", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u{2028}b\\u{2029}", "a\\u{2028}b\\u{2029}"},
      {"bidi embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAE", "\\u{202a}\\u{202e}", "\\u{202a}\\u{202e}"},
      {"bidi isolates", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u{2066}x\\u{2069}", "\\u{2066}x\\u{2069}"},
      {"bidi marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u{200e}\\u{200f}\\u{61c}", "\\u{200e}\\u{200f}\\u{61c}"},
      {"stray bytes", "a\xFF" "b\x80", "a\\xffb\\x80", "a\\xffb\\x80"},
      {"cut sequence", "\xE2\x80", "\\xe2\\x80", "\\xe2\\x80"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"encoded surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"four-byte character", "\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
  };
  auto when = std::chrono::system_clock::time_point();
  const std::string prefix = "1970-01-01T00:00:00.000000Z  INFO velto::web: ";
  for (const auto& c : cases) {
    Event e{Level::info, "velto::web", std::string(c.text), {{"detail", std::string(c.text)}, shown("n", std::string(c.text))}};
    std::string line = format_line(e, when);
    EXPECT_EQ(line, prefix + std::string(c.shown) + " detail=\"" + std::string(c.quoted) + "\" n=" + std::string(c.shown) + "\n")
        << c.what;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.what;
  }
}

TEST(FormatLine, NoKeyParameterReachesTheLine) {
  Event e{Level::info, "velto::web", "receiver event",
          {{"event", "page loaded (obs): http://127.0.0.1:46392/obs/cam1/camera?key=q5P0v_Q-3Lw&lang=ja"},
           shown("page", "/v?k%65y=q5P0v")}};
  std::string line = format_line(e, {});
  EXPECT_EQ(line.find("q5P0v"), std::string::npos) << line;
  EXPECT_NE(line.find("camera?key=[redacted]&lang=ja\""), std::string::npos) << line;
  EXPECT_NE(line.find("page=/v?k%65y=[redacted]"), std::string::npos) << line;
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
