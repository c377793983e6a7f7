/*
 * Checks percent decoding and ASCII-only case folding on plain byte strings. Each decoding case
 * runs in both modes, which differ in what becomes of a plus sign.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(PercentDecode, DecodesOnlyWholeEscapesAndPlusOnlyInForms) {
  struct Case {
    std::string_view raw;
    std::string_view kept;   // a path's way
    std::string_view space;  // a form's way
  };
  // An incomplete escape stays as text and decoding goes on behind its percent sign: in %%41 the
  // first % is kept and %41 still becomes A. An escaped plus, %2B, stays a plus in both modes.
  const Case cases[] = {
      {"", "", ""},
      {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"a%2Fb%2f", "a/b/", "a/b/"},
      {"a+b%2B", "a+b+", "a b+"},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"%41", "A", "A"},
      {"%zz%4g%%41", "%zz%4g%A", "%zz%4g%A"},
      {"%FF%00", std::string_view("\xFF\0", 2), std::string_view("\xFF\0", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.raw), c.kept) << c.raw;
    EXPECT_EQ(percent_decode(c.raw, Plus::space), c.space) << c.raw;
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("100-Continue", "100-continue"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("json", "jsonx"));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
  // The UTF-8 bytes of an upper and a lower case e with acute: they differ by the case bit, yet
  // must not match.
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_EQ(ascii_lower("Content-Type: \xC3\x89"), "content-type: \xC3\x89");
}

}  // namespace
}  // namespace velto
