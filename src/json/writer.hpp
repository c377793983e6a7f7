// Builds JSON text token by token, compact or pretty (two spaces a level).
//
//   Writer w(Style::pretty);
//   w.begin_object();
//   w.key("sans"); w.begin_array(); w.string("localhost"); w.end_array();
//   w.end_object();
//   std::string text = std::move(w).take();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace velto::json {

enum class Style { compact, pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void unsigned_integer(std::uint64_t u);
  void negative_integer(std::int64_t i);
  void floating(double d);  // NaN and infinities are written null
  void string(std::string_view s);
  void value(const Value& v);

  // The first failure of a value that has no JSON form; the text is then void.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }

  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool has_members = false;
  };

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<std::string> error_;
};

// Appends s as a JSON string literal.
void append_json_string(std::string& out, std::string_view s);

}  // namespace velto::json
