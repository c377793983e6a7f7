// Parsing a whole JSON text into a value tree.
#pragma once

#include <expected>
#include <string_view>

#include "json/read_error.hpp"
#include "json/value.hpp"

namespace velto::json {

// A file: one value, then whitespace only.
std::expected<Value, ReadError> parse_json_text(std::string_view text);

// A request body: one value from the start, errors with key paths; what
// follows the value is not read.
std::expected<Value, ReadError> parse_json_body(std::string_view body);

}  // namespace velto::json
