#include "common/quote.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/utf8.hpp"

namespace velto {
namespace {

// Characters on both sides of the edges of what is escaped: whatever shows
// nothing, or could show as anything, against its visible neighbours.
TEST(NeedsEscape, FollowsTheUnicodePropertiesAtEveryEdge) {
  // what is printed when a check fails, since most of these characters would be invisible or
  // unreadable in the output.
  struct Case {
    char32_t code_point;
    bool escaped;
    const char* what;
  };
  // Most entries come as neighbours across an edge: U+034E and U+0350 stay, U+034F between them is
  // escaped, so a range that starts or ends one off fails here. Being blank is not enough to be
  // escaped: U+00A0, U+202F and U+3000 stay as they are. Unassigned code points, private use and
  // noncharacters are escaped even where a font might draw something. No surrogate is listed, as
  // those have no valid UTF-8 form.
  const Case cases[] = {
      {0x001F, true, "last C0 control"},
      {0x0020, false, "space"},
      {0x007E, false, "tilde"},
      {0x007F, true, "DEL"},
      {0x009F, true, "last C1 control"},
      {0x00A0, false, "no-break space"},
      {0x00AD, true, "soft hyphen"},
      {0x00AE, false, "registered sign"},
      {0x0301, false, "combining acute accent"},
      {0x034E, false, "combining upwards arrow below"},
      {0x034F, true, "combining grapheme joiner"},
      {0x0350, false, "combining right arrowhead above"},
      {0x0377, false, "Greek small pamphylian digamma"},
      {0x0378, true, "unassigned"},
      {0x061C, true, "Arabic letter mark"},
      {0x115E, false, "Hangul choseong"},
      {0x115F, true, "Hangul choseong filler"},
      {0x1160, true, "Hangul jungseong filler"},
      {0x1161, false, "Hangul jungseong a"},
      {0x17B4, true, "Khmer inherent vowel"},
      {0x17B6, false, "Khmer vowel sign aa"},
      {0x180A, false, "Mongolian nirugu"},
      {0x180B, true, "Mongolian free variation selector one"},
      {0x180E, true, "Mongolian vowel separator"},
      {0x1810, false, "Mongolian digit zero"},
      {0x200A, false, "hair space"},
      {0x200B, true, "zero-width space"},
      {0x200D, true, "zero-width joiner"},
      {0x200F, true, "right-to-left mark"},
      {0x2010, false, "hyphen"},
      {0x2028, true, "line separator"},
      {0x2029, true, "paragraph separator"},
      {0x202E, true, "right-to-left override"},
      {0x202F, false, "narrow no-break space"},
      {0x205F, false, "medium mathematical space"},
      {0x2060, true, "word joiner"},
      {0x2065, true, "unassigned among the invisible operators"},
      {0x2069, true, "pop directional isolate"},
      {0x206A, true, "inhibit symmetric swapping"},
      {0x206F, true, "nominal digit shapes"},
      {0x2070, false, "superscript zero"},
      {0x3000, false, "ideographic space"},
      {0x3163, false, "Hangul letter i"},
      {0x3164, true, "Hangul filler"},
      {0x3165, false, "Hangul letter ssangnieun"},
      {0xE000, true, "first private use"},
      {0xF8FF, true, "last private use of the BMP"},
      {0xF900, false, "CJK compatibility ideograph"},
      {0xFDD0, true, "noncharacter, first"},
      {0xFDEF, true, "noncharacter, last of its block"},
      {0xFDF0, false, "Arabic ligature"},
      {0xFE00, true, "variation selector one"},
      {0xFE0F, true, "variation selector sixteen"},
      {0xFE10, false, "vertical comma"},
      {0xFEFF, true, "byte order mark"},
      {0xFF9F, false, "halfwidth katakana semi-voiced mark"},
      {0xFFA0, true, "halfwidth Hangul filler"},
      {0xFFA1, false, "halfwidth Hangul kiyeok"},
      {0xFFF8, true, "unassigned before the specials"},
      {0xFFF9, true, "interlinear annotation anchor"},
      {0xFFFB, true, "interlinear annotation terminator"},
      {0xFFFC, false, "object replacement character"},
      {0xFFFD, false, "replacement character"},
      {0xFFFE, true, "noncharacter"},
      {0xFFFF, true, "noncharacter"},
      {0x1D172, false, "combining flag-5"},
      {0x1D173, true, "musical symbol begin beam"},
      {0x1D17B, false, "combining accent"},
      {0x1F1EF, false, "regional indicator J"},
      {0x1F3FB, false, "emoji skin tone modifier"},
      {0x1F4F7, false, "camera emoji"},
      {0x1FFFE, true, "noncharacter of plane 1"},
      {0xE0000, true, "before the tags"},
      {0xE0001, true, "language tag"},
      {0xE007F, true, "cancel tag"},
      {0xE0100, true, "variation selector seventeen"},
      {0xE01EF, true, "variation selector two hundred fifty-six"},
      {0xE01F0, true, "unassigned past them"},
      {0xF0000, true, "supplementary private use"},
      {0x10FFFD, true, "last private use"},
      {0x10FFFF, true, "last code point"},
  };
  for (const auto& c : cases) {
    std::string text;
    append_utf8(text, c.code_point);
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c.code_point));
    // append_escaped adds to what the string holds, so each round needs an empty one.
    std::string written;
    append_escaped(written, text);
    EXPECT_EQ(needs_escape(c.code_point), c.escaped) << c.what;
    // A character that is not escaped must come back with exactly its own UTF-8 bytes, one that is
    // must leave nothing but the escape.
    EXPECT_EQ(written, c.escaped ? std::string(escape) : text) << c.what;
  }
}

}  // namespace
}  // namespace velto
