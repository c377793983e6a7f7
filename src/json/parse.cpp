/*
 * Instantiates the generic readers for Value, so trees and records share one decoding path.
 */
#include "json/parse.hpp"

#include "json/record.hpp"

namespace velto::json {

std::expected<Value, ReadError> parse_json_text(std::string_view text) { return read_json_text<Value>(text); }

std::expected<Value, ReadError> parse_json_body(std::string_view body) { return read_json_body<Value>(body); }

}  // namespace velto::json
