// UTF-8 checks shared by the JSON reader, the path writer, the query decoder
// and the log's escaping.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subsequence by U+FFFD, as browsers do.
std::string utf8_lossy(std::string_view bytes);

// The well-formed sequence that starts at bytes[at]: its length and code
// point, or 0 when the byte there begins no well-formed sequence.
std::size_t utf8_sequence(std::string_view bytes, std::size_t at, char32_t& code_point);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace velto
