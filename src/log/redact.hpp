// The receiver key never reaches the log: in every logged text, the value of
// each parameter named "key" (as in "?key=…" of an OBS or viewer address, or
// an address a page reports) is replaced by "[redacted]".
#pragma once

#include <string>
#include <string_view>

namespace velto::log {

inline constexpr std::string_view redacted = "[redacted]";

// A parameter name as a form decoder reads it: "key", "k%65y" and "%6B%65%79"
// are one name; "Key", "keys" and "key+" are others.
bool names_key(std::string_view raw_name);

// `text` with the value of every "key=" parameter replaced. A name is the
// run of name characters before "=" (letters, digits, "%", "+", "-", ".",
// "_", "~"); its value runs to the next "&" or "#", white space, quote,
// angle bracket or control character, or the end. False when none was found
// (`out` is then left as it was).
bool redact_keys(std::string_view text, std::string& out);

}  // namespace velto::log
