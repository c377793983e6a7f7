/*
 * Checks the helpers that pages are built from: filling placeholders, inserting fragments,
 * escaping text, choosing a language, wrapping a body in the page shell and giving responses their
 * headers. A page is composed first and filled afterwards, so much of the file pins down which
 * text is scanned for placeholders and when. Expected output is mostly compared byte for byte,
 * including line ends and indentation.
 */
#include "pages/toolkit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::pages {
namespace {

TEST(FillTemplate, ReplacesEveryOccurrenceOfEachPlaceholder) {
  struct Case {
    std::string text;
    std::vector<FillPair> pairs;
    std::string want;
  };
  // The result does not depend on the order of the pairs. In "___A__" nothing matches at the first
  // underscore, so the scan moves on by one character, finds "__A__" there and leaves "_a". A
  // placeholder that is cut short stays as text.
  const std::vector<Case> cases = {
      {"a __X__ b", {}, "a __X__ b"},
      {"a __X__ b", {{"__Y__", "y"}}, "a __X__ b"},
      {"__X____X__ and __X__", {{"__X__", "1"}}, "11 and 1"},
      {"__A____B__", {{"__A__", "a"}, {"__B__", "b"}}, "ab"},
      {"<p>__A__</p><i>__B__</i>", {{"__B__", "b"}, {"__A__", "a"}}, "<p>a</p><i>b</i>"},
      {"___A__", {{"__A__", "a"}}, "_a"},
      {"__A_", {{"__A__", "a"}}, "__A_"},
      {"", {{"__A__", "a"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_template(c.text, c.pairs), c.want) << c.text;
}

TEST(FillTemplate, NeverScansAnInsertedValue) {
  // A value holding its own or another placeholder shows it as text: a
  // device id "__PHONE_JS__" must never pull the script into the page.
  EXPECT_EQ(fill_template("[__ID__][__ID__]", {{"__ID__", "__ID__"}}), "[__ID__][__ID__]");
  EXPECT_EQ(fill_template("<a>__ID__</a><script>__JS__</script>", {{"__ID__", "__JS__"}, {"__JS__", "run()"}}),
            "<a>__JS__</a><script>run()</script>");
  // With the pairs in the other order the inserted "__JS__" still stays, so the text is walked
  // once and not once per pair.
  EXPECT_EQ(fill_template("__JS__ __ID__", {{"__JS__", "x"}, {"__ID__", "__JS__"}}), "x __JS__");
}

TEST(FillTemplate, CompiledTemplateFillsManyTimes) {
  const std::string text = "<b>__A__</b>__B__<i>__A__</i>";
  // Values are matched to placeholders by position in this list, so fill must receive them in the
  // same order.
  Template t(text, {"__A__", "__B__"});
  // Counts distinct placeholders; __A__ occurs twice in the text.
  EXPECT_EQ(t.placeholder_count(), 2u);
  EXPECT_EQ(t.fill({"1", "2"}), "<b>1</b>2<i>1</i>");
  EXPECT_EQ(t.fill({"", ""}), "<b></b><i></i>");
  // Three occurrences of five characters each are not literal text, hence 15.
  EXPECT_EQ(t.literal_size(), text.size() - 15);
}

TEST(InsertFragment, IndentedAtItsLineAndLeftForThePageFill) {
  const std::string page = "<div>\n    __PART__\n</div>\n";
  const std::string fragment = "<p id=\"__PREFIX__x\">__LABEL__</p>\n\n<i>__PREFIX__</i>\n";
  // The four spaces before __PART__ are repeated on each fragment line that has text. Only the
  // pairs given here are filled, and __LABEL__ passes through.
  const std::string composed = insert_fragment(page, "__PART__", fragment, {{"__PREFIX__", "left-"}});
  // Blank lines get no indent; the page's own placeholder stays for later.
  EXPECT_EQ(composed, "<div>\n    <p id=\"left-x\">__LABEL__</p>\n\n    <i>left-</i>\n</div>\n");
  // A pair's value may name one of the page's placeholders: it is not
  // scanned while the fragment is filled, only by the page's own fill.
  EXPECT_EQ(insert_fragment(page, "__PART__", fragment, {{"__PREFIX__", "__LABEL__"}}),
            "<div>\n    <p id=\"__LABEL__x\">__LABEL__</p>\n\n    <i>__LABEL__</i>\n</div>\n");
  // The second step of the real order: compose the page once, then fill it with the words of a
  // language.
  EXPECT_EQ(Template(composed, {"__LABEL__"}).fill({"Rotate"}),
            "<div>\n    <p id=\"left-x\">Rotate</p>\n\n    <i>left-</i>\n</div>\n");
}

TEST(InsertFragmentDeathTest, APlaceholderNotAloneOnItsLineStops) {
  // The call ends the process, so gtest runs it in a child and matches the text against what the
  // child wrote to stderr.
  EXPECT_DEATH(insert_fragment("<div>__PART__</div>\n", "__PART__", "<p></p>\n"), "no line __PART__");
  EXPECT_DEATH(insert_fragment("<div>\n</div>\n", "__PART__", "<p></p>\n"), "no line __PART__");
}

TEST(Escaping, HtmlAndScriptStringTables) {
  struct Case {
    std::string in, html, js;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a&b", "a&amp;b", "a&b"},
      {"&amp;", "&amp;amp;", "&amp;"},
      {"<x y=\"1\" z='2'>", "&lt;x y=&quot;1&quot; z=&#39;2&#39;&gt;", "\\u003cx y=\\\"1\\\" z='2'>"},
      {"</script><script>alert(1)</script>", "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;",
       "\\u003c/script>\\u003cscript>alert(1)\\u003c/script>"},
      {"a\r\nb", "a\r\nb", "a\\r\\nb"},
      {"back\\slash\"", "back\\slash&quot;", "back\\\\slash\\\""},
      {"\\u003c", "\\u003c", "\\\\u003c"},
      {"tab\tカメラ", "tab\tカメラ", "tab\tカメラ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_html(c.in), c.html) << c.in;
    EXPECT_EQ(escape_js_string(c.in), c.js) << c.in;
  }
}

// Fixed answers for the system language. Only the start of the name counts, in any letter case.
std::string ui_japanese() { return "ja_JP.UTF-8"; }
std::string ui_japanese_upper() { return "JA-jp"; }
std::string ui_german() { return "de_DE.UTF-8"; }
std::string ui_one_letter() { return "j"; }
std::string ui_empty() { return ""; }
// Fails the test when called, which proves that the system is asked only if query and settings
// decide nothing.
std::string ui_must_not_be_asked() {
  ADD_FAILURE() << "the system language was asked";
  return "";
}

TEST(ChooseLanguage, QueryThenSettingsThenSystem) {
  using L = Language;
  using O = std::optional<std::string>;
  struct Case {
    O query, settings;
    UiLanguageSource ui;
    L want;
  };
  // A query that is present decides alone: even an empty or unknown one gives English without a
  // look at the settings. The settings count only when they hold a known code, so "fr" falls
  // through to the system. Codes are case-sensitive in both places: "JA" in the query means
  // English, and in the settings it is ignored.
  const std::vector<Case> cases = {
      {"jp", "en", ui_must_not_be_asked, L::japanese},
      {"ja", std::nullopt, ui_must_not_be_asked, L::japanese},
      {"", "ja", ui_must_not_be_asked, L::english},
      {"JA", "ja", ui_must_not_be_asked, L::english},
      {"fr", std::nullopt, ui_must_not_be_asked, L::english},
      {std::nullopt, "en", ui_must_not_be_asked, L::english},
      {std::nullopt, "jp", ui_must_not_be_asked, L::japanese},
      {std::nullopt, "fr", ui_japanese, L::japanese},
      {std::nullopt, "JA", ui_german, L::english},
      {std::nullopt, std::nullopt, ui_japanese_upper, L::japanese},
      {std::nullopt, std::nullopt, ui_one_letter, L::english},
      {std::nullopt, std::nullopt, ui_empty, L::english},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_language(c.query, c.settings, c.ui), c.want)
        << c.query.value_or("(none)") << " / " << c.settings.value_or("(none)");
  }
}

TEST(AppendLangQuery, OnlyJaOrEnAndOnlyWhenAsked) {
  EXPECT_EQ(append_lang_query("/abc", std::nullopt), "/abc");
  EXPECT_EQ(append_lang_query("/abc", "jp"), "/abc?lang=ja");
  EXPECT_EQ(append_lang_query("/abc", "ja"), "/abc?lang=ja");
  // A value that was asked for but is unknown becomes "en". The raw text is not copied into the
  // link, so markup in it does not reach the page.
  EXPECT_EQ(append_lang_query("/abc", ""), "/abc?lang=en");
  EXPECT_EQ(append_lang_query("/abc", "x\"><b>"), "/abc?lang=en");
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character after each hit, so overlapping matches count as well.
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PageShell, OneTitleStyleAndBodyAroundTheStylesheet) {
  const std::string doc = render_page_shell("A &amp; B", "<main>x</main>");
  EXPECT_TRUE(doc.starts_with("<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"));
  EXPECT_TRUE(doc.ends_with("<main>x</main>\n</body>\n</html>\n"));
  EXPECT_NE(doc.find("\n  <title>A &amp; B</title>\n  <style>\n"), std::string::npos);
  for (std::string_view tag : {"<title>", "</title>", "<style>", "</style>", "<body>", "</body>"}) {
    EXPECT_EQ(count(doc, tag), 1u) << tag;
  }
  // The stylesheet goes in byte for byte between the style tags.
  const auto open = doc.find("<style>\n") + 8;
  // Starts at the indent of the closing tag, so those two spaces are not taken for part of the
  // stylesheet.
  const auto close = doc.find("  </style>");
  std::string css(stylesheet());
  // The shell ends the stylesheet with a line break if it has none, so the expected text gets the
  // same.
  if (css.back() != '\n') css += '\n';
  EXPECT_EQ(doc.substr(open, close - open), css);
  // A body with or without its final line break gives the same page, never a blank line.
  EXPECT_EQ(render_page_shell("t", "b\n"), render_page_shell("t", "b"));
}

TEST(ResponseForms, HeadersOfEachForm) {
  auto no_store = no_store_html_response("doc");
  EXPECT_EQ(no_store.status, 200u);
  EXPECT_EQ(no_store.headers.find("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(no_store.headers.find("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(no_store.headers.find("pragma"), "no-cache");
  EXPECT_EQ(no_store.body.view(), "doc");

  auto plain = html_response("doc");
  EXPECT_EQ(plain.headers.find("content-type"), "text/html; charset=utf-8");
  // The plain form leaves caching undecided, unlike the one above, which forbids it.
  EXPECT_FALSE(plain.headers.find("cache-control"));

  auto font = font_asset_response("ttf");
  EXPECT_EQ(font.headers.find("content-type"), "font/ttf");
  // The maximum age is 365 days in seconds. Since browsers will not ask again in that time,
  // changed content needs a new address.
  EXPECT_EQ(font.headers.find("cache-control"), "public, max-age=31536000, immutable");
  auto image = immutable_asset_response("image/png", "png");
  EXPECT_EQ(image.headers.find("content-type"), "image/png");
  EXPECT_EQ(image.body.view(), "png");
}

}  // namespace
}  // namespace velto::pages
