// Byte-level text rules shared by the HTTP layer, the records and the log
// filter: ASCII case folding, which never depends on the locale, and
// percent-decoding.
#pragma once

#include <string>
#include <string_view>

namespace velto {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
std::string ascii_lower(std::string_view text);

// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// A path keeps "+"; a form-encoded query string means a space by it.
enum class Plus { kept, space };

// "%" and two hex digits give their byte; any other "%" stays as it is. The
// result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view raw, Plus plus = Plus::kept);

}  // namespace velto
