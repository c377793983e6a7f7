// Texts from outside written so that they keep to one line and cannot pass
// for something else: every control character (C0, DEL, C1), the line and
// paragraph separators U+2028 and U+2029 and the bidirectional controls,
// which reorder what a terminal or an editor shows, become escapes, and so
// does every byte that is not part of well-formed UTF-8.
//
//   \t \r \n \0       tab, carriage return, line feed, NUL
//   \u{hex}           any other such character ("\u{1b}", "\u{202e}")
//   \xhh              a byte outside well-formed UTF-8 ("\xff")
#pragma once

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

}  // namespace velto
