// How a value that does not fit is named in "invalid type: …" and
// "invalid value: …" messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace velto::json {

// A number as the reader found it.
struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A refused string is quoted only by its start, so that a refusal's text
// (its answer and its log record) never hands a client's megabytes back.
inline constexpr std::size_t max_described_string_bytes = 64;

std::string describe_number(const Number& n);   // integer `5`, floating point `1000.0`
std::string describe_string(std::string_view s); // string "a\"b"; string "aaaa"… (70000 bytes)
std::string describe_value(const Value& v);      // null, boolean `true`, sequence, map, …

}  // namespace velto::json
