#include "log/file_sink.hpp"

#include <gtest/gtest.h>

#include "common/quote.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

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
      {"zero-width space, non-joiner, joiner", "a\xE2\x80\x8B" "b\xE2\x80\x8C" "c\xE2\x80\x8D",
       "a\\u{200b}b\\u{200c}c\\u{200d}", "a\\u{200b}b\\u{200c}c\\u{200d}"},
      {"characters beside them stay", "\xE2\x80\x8A\xE2\x80\x90", "\xE2\x80\x8A\xE2\x80\x90",
       "\xE2\x80\x8A\xE2\x80\x90"},  // hair space, hyphen
      {"word joiner, invisible operators", "\xE2\x81\xA0\xE2\x81\xA4", "\\u{2060}\\u{2064}", "\\u{2060}\\u{2064}"},
      {"byte order mark, soft hyphen", "\xEF\xBB\xBFx\xC2\xAD", "\\u{feff}x\\u{ad}", "\\u{feff}x\\u{ad}"},
      {"tag characters, first and last", "\xF3\xA0\x80\x80\xF3\xA0\x81\xBF", "\\u{e0000}\\u{e007f}",
       "\\u{e0000}\\u{e007f}"},
      {"variation selector past the tags", "\xF3\xA0\x84\x80", "\\u{e0100}", "\\u{e0100}"},
      {"Hangul filler posing as a name", "\xE3\x85\xA4", "\\u{3164}", "\\u{3164}"},
      {"private use, noncharacter, unassigned", "\xEE\x80\x80\xEF\xB7\x90\xCD\xB8", "\\u{e000}\\u{fdd0}\\u{378}",
       "\\u{e000}\\u{fdd0}\\u{378}"},
      {"letters of several scripts",  // Greek, Cyrillic, Arabic, Hebrew, Devanagari, Thai, Han, Hangul, Ethiopic
       "\xCE\xB1\xD0\xB6\xD8\xB9\xD7\x90\xE0\xA4\x95\xE0\xB8\x81\xE4\xB8\xAD\xED\x95\x9C\xE1\x88\x80",
       "\xCE\xB1\xD0\xB6\xD8\xB9\xD7\x90\xE0\xA4\x95\xE0\xB8\x81\xE4\xB8\xAD\xED\x95\x9C\xE1\x88\x80",
       "\xCE\xB1\xD0\xB6\xD8\xB9\xD7\x90\xE0\xA4\x95\xE0\xB8\x81\xE4\xB8\xAD\xED\x95\x9C\xE1\x88\x80"},
      {"combining marks", "e\xCC\x81\xE0\xA4\x95\xE0\xA5\x8D", "e\xCC\x81\xE0\xA4\x95\xE0\xA5\x8D",
       "e\xCC\x81\xE0\xA4\x95\xE0\xA5\x8D"},
      {"emoji with a skin tone and a flag", "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5",
       "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5",
       "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"},
      // The joiner and the selector inside an emoji sequence are invisible
      // characters like any other; the pictures beside them stay.
      {"emoji joined and selected", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xE2\x9D\xA4\xEF\xB8\x8F",
       "\xF0\x9F\x91\xA9\\u{200d}\xF0\x9F\x92\xBB\xE2\x9D\xA4\\u{fe0f}",
       "\xF0\x9F\x91\xA9\\u{200d}\xF0\x9F\x92\xBB\xE2\x9D\xA4\\u{fe0f}"},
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

  // A key whose value the cut runs through is redacted all the same.
  for (std::size_t before : {max_text_bytes - 12, max_text_bytes - 6, max_text_bytes - 3}) {
    std::string address = std::string(before, 'a') + "?key=q5P0v_Q-3Lw" + std::string(2000, 'b');
    line = format_line({Level::info, "velto::web", "receiver event", {{"event", address}}}, {});
    EXPECT_EQ(line.find("q5P0"), std::string::npos) << line.substr(line.size() - 80);
    EXPECT_NE(line.find("[cut: "), std::string::npos);
  }
}

// Where a long text is cut: at the limit of the written form, escapes
// included, and never inside a character or an escape.
TEST(FormatLine, CutsEveryTextAtItsLimitAndSaysSo) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t kept_quoted;  // bytes of the text that reach the line in a text field
    std::size_t kept_shown;   // and as a shown field or the message
  };
  std::string kanas;
  for (std::size_t i = 0; i < max_text_bytes; ++i) kanas += "\xE3\x82\xAB";
  const std::size_t n = max_text_bytes;
  const Case cases[] = {
      {"at the limit", std::string(n, 'a'), n, n},
      {"one past it", std::string(n + 1, 'a'), n, n},
      {"a megabyte", std::string(1 << 20, 'a'), n, n},
      {"three-byte characters", kanas, n / 3 * 3, n / 3 * 3},
      {"escapes of five bytes", std::string(n, '\x01'), n / 5, n / 5},
      {"quotes, escaped only in a text field", std::string(n + 8, '"'), n / 2, n},
  };
  for (const auto& c : cases) {
    Event e{Level::info, "velto::web", c.text, {{"detail", c.text}, shown("n", c.text)}};
    std::string line = format_line(e, {});
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.what;
    auto mark = [&](std::size_t kept) {
      return kept < c.text.size() ? "[cut: " + std::to_string(c.text.size()) + " bytes in all]" : std::string();
    };
    std::string quoted_kept, shown_kept;
    ASSERT_EQ(append_escaped_prefix(quoted_kept, c.text, n, true), c.kept_quoted) << c.what;
    ASSERT_EQ(append_escaped_prefix(shown_kept, c.text, n, false), c.kept_shown) << c.what;
    EXPECT_LE(quoted_kept.size(), n) << c.what;
    EXPECT_LE(shown_kept.size(), n) << c.what;
    EXPECT_NE(line.find(": " + shown_kept + mark(c.kept_shown) + " detail=\"" + quoted_kept + "\"" +
                        mark(c.kept_quoted) + " n=" + shown_kept + mark(c.kept_shown) + "\n"),
              std::string::npos)
        << c.what;
  }
}

// CTest runs the cases of this file side by side: each gets a file of its own.
std::filesystem::path own_path(std::string_view stem) {
  return std::filesystem::path(::testing::TempDir()) /
         (std::string(stem) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
          std::to_string(::getpid()) + ".log");
}

TEST(FileSink, AppendsAndNeverTruncates) {
  auto path = own_path("velto-log-test");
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

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> lines_with(const std::string& text, std::string_view part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A small limit stands for the real one: the file moves to ".1" whole,
// replacing the older one, and the lines go on in a new file.
TEST(FileSink, RotatesAtItsSizeKeepingOneOlderFile) {
  auto path = own_path("velto-rotate-test");
  auto older = path;
  older += ".1";
  std::filesystem::remove(path);
  { std::ofstream(path) << "old line\n"; }
  { std::ofstream(older) << "older file\n"; }
  constexpr std::uint64_t limit = 1000;
  auto sink = FileSink::open(path, FileSink::Clock::now, limit).value();
  auto record = [&](int n) { sink->write({Level::info, "velto", "record", {shown("n", std::to_string(n))}}); };
  const std::size_t line_size = format_line({Level::info, "velto", "record", {shown("n", "100")}}, {}).size();

  int n = 100;
  while (std::filesystem::file_size(path) + line_size <= limit) record(n++);
  const int last_before = n - 1;
  EXPECT_EQ(lines_of(older).size(), 1u) << "not yet at the limit";
  record(n++);
  auto moved = lines_of(older);
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.front(), "old line") << "the file moved as it was, never truncated";
  EXPECT_TRUE(moved.back().ends_with(" record n=" + std::to_string(last_before)));
  EXPECT_LE(std::filesystem::file_size(older), limit);
  auto current = lines_of(path);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(current[0].ends_with("Z  INFO velto: record n=" + std::to_string(last_before + 1))) << current[0];

  // Many limits later: two files, each within the limit, and the records
  // run on from one to the other without a gap.
  for (int i = 0; i < 200; ++i) record(n++);
  EXPECT_LE(std::filesystem::file_size(path), limit);
  EXPECT_LE(std::filesystem::file_size(older), limit);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path) += ".2"));
  auto lines = lines_of(older);
  auto later = lines_of(path);
  lines.insert(lines.end(), later.begin(), later.end());
  ASSERT_GT(lines.size(), limit / line_size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with(" record n=" + std::to_string(n - lines.size() + i))) << lines[i];
  }

  // Reopened, the sink counts what the file already holds.
  sink.reset();
  const std::string before = read_all(path);
  sink = FileSink::open(path, FileSink::Clock::now, limit).value();
  while (read_all(path).starts_with(before)) record(n++);
  EXPECT_EQ(read_all(older).substr(0, before.size()), before);
  EXPECT_LE(std::filesystem::file_size(older), limit);
  std::filesystem::remove(path);
  std::filesystem::remove(older);
}

// velto.log.1 cannot take the file (here it is a folder): the file begins
// anew in place, saying why in its first line, so it stays within its
// bound; standard error hears of it once, not at every limit; and once the
// way is clear, rotation goes on as before.
TEST(FileSink, AFailedRotationSaysSoOnceAndKeepsTheFileWithinItsBound) {
  auto path = own_path("velto-rotate-fails-test");
  auto older = path;
  older += ".1";
  std::filesystem::remove(path);
  std::filesystem::remove_all(older);
  std::filesystem::create_directories(older / "in the way");
  constexpr std::uint64_t limit = 1000;
  std::vector<std::string> complaints;
  auto sink = FileSink::open(path, FileSink::Clock::now, limit,
                             [&](std::string_view text) { complaints.emplace_back(text); })
                  .value();
  auto record = [&](int n) { sink->write({Level::info, "velto", "record", {shown("n", std::to_string(n))}}); };

  int n = 100;
  for (; n < 400; ++n) {  // some ten limits' worth
    record(n);
    ASSERT_LE(std::filesystem::file_size(path), limit) << "after record " << n;
  }
  ASSERT_EQ(complaints.size(), 1u);
  EXPECT_NE(complaints[0].find("failed to move the log aside to " + older.string()), std::string::npos)
      << complaints[0];
  EXPECT_NE(complaints[0].find(std::strerror(EISDIR)), std::string::npos) << complaints[0];
  auto lines = lines_of(path);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.front().find(" WARN velto: log rotation failed; the file began anew error=\"failed to move the log aside"),
            std::string::npos)
      << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" record n=" + std::to_string(n - 1))) << "the newest lines stay";
  EXPECT_TRUE(std::filesystem::is_directory(older));

  std::filesystem::remove_all(older);
  while (!std::filesystem::is_regular_file(older)) record(n++);
  EXPECT_TRUE(lines_of(older).front().find("log rotation failed") != std::string::npos) << "moved as it was";
  EXPECT_TRUE(lines_of(path).back().ends_with(" record n=" + std::to_string(n - 1)));
  EXPECT_EQ(complaints.size(), 1u);
  std::filesystem::remove(path);
  std::filesystem::remove(older);
}

// Threads writing across a rotation: every line lands whole in one of the
// two files, none is lost, and neither outgrows the limit by more than the
// lines in flight.
TEST(FileSink, RotationKeepsTheLinesOfConcurrentWritersWhole) {
  auto path = own_path("velto-rotate-threads-test");
  auto older = path;
  older += ".1";
  std::filesystem::remove(path);
  std::filesystem::remove(older);
  constexpr int writers = 4;
  constexpr int each = 2000;
  const std::string text(50, 't');
  auto event = [&](int from) {
    return Event{Level::info, "velto", "record", {{"from", std::to_string(from)}, {"text", text}}};
  };
  const std::size_t line_size = format_line(event(0), {}).size();
  const std::uint64_t limit = writers * each * line_size * 3 / 5;  // one rotation
  auto sink = FileSink::open(path, FileSink::Clock::now, limit).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) sink->write(event(t));
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t lines = 0;
  for (const auto& file : {path, older}) {
    EXPECT_LE(std::filesystem::file_size(file), limit + writers * line_size) << file;
    for (const auto& line : lines_of(file)) {
      ++lines;
      ASSERT_EQ(line.size() + 1, line_size) << line;
      EXPECT_TRUE(line.ends_with(" text=\"" + text + "\"")) << line;
    }
  }
  EXPECT_EQ(lines, std::size_t{writers * each});
  std::filesystem::remove(path);
  std::filesystem::remove(older);
}

// A flood of one kind of limited record, each with more client text than a line takes.
class LimitedRecords : public testing::Test {
 protected:
  void SetUp() override {
    path_ = own_path("velto-limited-test");
    std::filesystem::remove(path_);
    sink_ = FileSink::open(path_, [this] { return now_; }).value();
  }

  void refusals(int count) {
    for (int i = 0; i < count; ++i) {
      Event e{Level::trace, "http::rejection", "rejecting request",
              {shown("status", "422"), {"body", std::string(64 * 1024, 'x')}}, true};
      sink_->write(e);
    }
  }

  std::filesystem::path path_;
  FileSink::Clock::time_point now_{std::chrono::hours(1)};
  std::shared_ptr<FileSink> sink_;
};

TEST_F(LimitedRecords, AKindKeepsItsShareAWindowAndTheRestIsCounted) {
  refusals(1000);
  std::string text = read_all(path_);
  auto kept = lines_with(text, "rejecting request").size();
  EXPECT_GT(kept, 10u);
  EXPECT_LE(text.size(), limited_kind_bytes);
  EXPECT_TRUE(lines_with(text, std::string(suppressed_message)).empty()) << "the window is not over";

  // Another kind and the ordinary records are not held back by it.
  sink_->write({Level::info, "velto::web", "phone startup event", {{"phase", "boot"}}, true});
  sink_->write({Level::info, "velto", "ordinary", {}});
  text = read_all(path_);
  EXPECT_EQ(lines_with(text, "phone startup event").size(), 1u);
  EXPECT_EQ(lines_with(text, "ordinary").size(), 1u);

  // The first record after the window brings out the count, at the level
  // and target of the records it stands for, then the next share begins.
  now_ += limited_window;
  sink_->write({Level::info, "velto", "later", {}});
  refusals(3);
  text = read_all(path_);
  auto counted = lines_with(text, std::string(suppressed_message));
  ASSERT_EQ(counted.size(), 1u) << text.substr(text.size() - 400);
  EXPECT_NE(counted[0].find("Z TRACE http::rejection: similar records suppressed record=\"rejecting request\" count=" +
                            std::to_string(1000 - kept)),
            std::string::npos)
      << counted[0];
  EXPECT_LT(text.find(counted[0]), text.find(" later")) << "the count comes first";
  EXPECT_EQ(lines_with(text, "rejecting request").size(), kept + 1 + 3);  // the count's line names the kind too
}

TEST_F(LimitedRecords, FlushWritesTheCountsOfWindowsNotYetOver) {
  refusals(100);
  sink_->flush();
  auto counted = lines_with(read_all(path_), std::string(suppressed_message));
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_TRUE(counted[0].ends_with(" count=" + std::to_string(100 - lines_with(read_all(path_), " body=").size())))
      << counted[0];
  sink_->flush();
  EXPECT_EQ(lines_with(read_all(path_), std::string(suppressed_message)).size(), 1u) << "a count is written once";
}

// What a sustained flood of one kind adds, from the limits alone: one share
// and one count a window.
TEST_F(LimitedRecords, AnHourOfFloodStaysWithinItsBound) {
  for (int minute = 0; minute < 60; ++minute) {
    refusals(50);
    now_ += limited_window;
  }
  sink_->flush();
  EXPECT_LE(std::filesystem::file_size(path_), 60 * (limited_kind_bytes + 200));
  EXPECT_EQ(lines_with(read_all(path_), std::string(suppressed_message)).size(), 60u);
}

}  // namespace
}  // namespace velto::log
