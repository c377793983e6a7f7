// Texts from outside written so that they keep to one line and cannot pass
// for something else: every character that shows nothing or may show as
// anything becomes an escape. That is every control (C0, DEL, C1), format
// character (the bidirectional controls, which reorder what a terminal or
// an editor shows, the zero-width characters, the tags), private-use,
// unassigned or noncharacter code point, the line and paragraph separators,
// and every default-ignorable code point (Hangul fillers, variation
// selectors), by the Unicode properties utf8proc knows; so is every byte
// that is not part of well-formed UTF-8. Letters, marks, symbols and the
// spaces of every script stay as they are.
//
//   \t \r \n \0       tab, carriage return, line feed, NUL
//   \u{hex}           any other such character ("\u{1b}", "\u{202e}")
//   \xhh              a byte outside well-formed UTF-8 ("\xff")
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// True for the characters that are written as escapes.
bool needs_escape(char32_t code_point);

// The text with the escapes above; a double quote and a backslash are kept.
void append_escaped(std::string& out, std::string_view s);

// Between double quotes, with the escapes above and \" and \\ besides.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// The escaped form of the longest start of `s` that takes at most `limit`
// bytes, cut only between characters; with `quoting`, \" and \\ as well
// (the quotes themselves are the caller's). Answers how many bytes of `s`
// were written.
std::size_t append_escaped_prefix(std::string& out, std::string_view s, std::size_t limit, bool quoting);

}  // namespace velto
