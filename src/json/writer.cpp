/*
 * Appends JSON text to out_ as a stream of begin, key, value and end calls, and can feed a whole
 * Value tree through those same calls. The stack levels_ records for each open container whether
 * it has members, which decides commas and line breaks. In an object, key writes the separator and
 * sets after_key_, so that the next value adds none; each key must therefore be followed by one
 * value.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "json/float_format.hpp"

namespace velto::json {

// Copies plain stretches whole and breaks them only at bytes that need escaping. Bytes from 0x80
// up pass unchanged, so UTF-8 text is not escaped.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s, run, i - run);
    run = i + 1;
    if (escape) {
      out += escape;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out.append(s, run);
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

// Runs before anything of the value is written. A top-level value gets no separator.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  // An array element.
  Level& level = levels_.back();
  if (level.has_members) out_ += ',';
  level.has_members = true;
  if (style_ == Style::pretty) newline_indent();
}

void Writer::key(std::string_view name) {
  // Needs an open object, since back() on an empty stack is undefined.
  Level& level = levels_.back();
  if (level.has_members) out_ += ',';
  level.has_members = true;
  if (style_ == Style::pretty) newline_indent();
  append_json_string(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, so that the comma is decided by the enclosing container's level.
  levels_.push_back({});
}

void Writer::end_object() {
  bool had = levels_.back().has_members;
  levels_.pop_back();
  // The level is popped first, so the bracket lines up with the line that opened it. Empty
  // containers stay on one line, as "{}".
  if (had && style_ == Style::pretty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({});
}

void Writer::end_array() {
  bool had = levels_.back().has_members;
  levels_.pop_back();
  if (had && style_ == Style::pretty) newline_indent();
  out_ += ']';
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  // Enough for both integer writers: the longest unsigned and the longest negative value each take
  // 20 characters.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, end);
}

void Writer::negative_integer(std::int64_t i) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
}

void Writer::floating(double d) {
  // JSON has no NaN or infinity. null calls before_value itself, so returning here avoids a second
  // separator.
  if (!std::isfinite(d)) {
    null();
    return;
  }
  before_value();
  append_f64(out_, d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

// Recurses once per nesting level and writes object members in their stored order.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); break;
    case Value::Kind::boolean: boolean(v.as_bool()); break;
    case Value::Kind::unsigned_integer: unsigned_integer(v.as_unsigned()); break;
    case Value::Kind::negative_integer: negative_integer(v.as_negative()); break;
    case Value::Kind::floating: floating(v.as_double()); break;
    case Value::Kind::string: string(v.as_string()); break;
    case Value::Kind::array:
      begin_array();
      for (const auto& element : v.as_array()) value(element);
      end_array();
      break;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, member] : v.as_object()) {
        key(k);
        value(member);
      }
      end_object();
      break;
  }
}

}  // namespace velto::json
