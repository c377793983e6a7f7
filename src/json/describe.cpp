/*
 * Builds the phrase that stands for an offending value in an error message. describe_value picks
 * by kind and passes scalars on to the other two functions, so values from a tree and numbers from
 * a text are worded alike.
 */
#include "json/describe.hpp"

#include "common/quote.hpp"
#include "json/float_format.hpp"

namespace velto::json {

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::negative_integer: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating: return "floating point `" + format_f64(n.f) + "`";
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  // The result is compared with the source size, so a shorter count means the quote was cut. The
  // ellipsis and total size then go outside the closing quote.
  std::size_t written = append_escaped_prefix(out, s, max_described_string_bytes, true);
  out += '"';
  if (written < s.size()) out += "\u2026 (" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string describe_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_integer: return describe_number({Number::Kind::unsigned_integer, v.as_unsigned(), 0, 0});
    case Value::Kind::negative_integer: return describe_number({Number::Kind::negative_integer, 0, v.as_negative(), 0});
    case Value::Kind::floating: return describe_number({Number::Kind::floating, 0, 0, v.as_double()});
    case Value::Kind::string: return describe_string(v.as_string());
    // Containers are named by type alone; their contents are not walked.
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return {};
}

}  // namespace velto::json
