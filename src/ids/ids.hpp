// The ids that arrive in request paths: device ids, source ids and camera ids
// used as device ids. Every store and page keys its data by the cleaned form.
#pragma once

#include <string>
#include <string_view>

namespace velto::ids {

// Appends one character per character (code point) of `input`: ASCII
// letters, digits, "_" and "-" as they are, every other character as "-".
void map_id_chars(std::string_view input, std::string& output);

// The cleaned id: mapped, leading and trailing "-" removed (inner runs stay),
// "default" when nothing is left. Letter case is kept.
std::string sanitize_id(std::string_view text);

// The device that owns a source id: the cleaned id without one trailing
// "-screen" or "-avatar" (only when at least 7 characters long). The result
// is not cleaned again.
std::string base_device_id(std::string_view text);

}  // namespace velto::ids
