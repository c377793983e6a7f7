// The cursor over a JSON text that every record reader drives.
//
// It knows the syntax, the nesting limit, the key path of a request body
// and where an error is reported: the column is the number of bytes of the
// line consumed when the error is raised. Each operation returns false once
// an error is recorded; the first error is the one reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/describe.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace velto::json {

// Syntax messages.
namespace msg {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

// Levels of arrays and objects that a read value may open; the one that
// would open the next level is refused.
inline constexpr int max_nesting = 127;

class TextReader {
 public:
  TextReader(std::string_view text, bool track_path) : text_(text), track_path_(track_path) {}

  // Skips whitespace; the next byte, or -1 at the end of the text.
  int peek_ws();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void eat() { ++pos_; }

  // Errors. Each returns false. `here` counts the bytes consumed so far,
  // `peeked` also the byte under the cursor.
  bool syntax_here(std::string_view message) { return fail(ErrorKind::syntax, std::string(message), pos_); }
  bool syntax_peeked(std::string_view message);
  bool data_here(std::string message) { return fail(ErrorKind::data, std::move(message), pos_); }
  // A fault of a record as a whole; positioned by fix_position once the
  // record's closing bracket has been looked for.
  bool data_unpositioned(std::string message);
  void fix_position();

  bool failed() const { return error_.has_value(); }
  ReadError take_error() { return std::move(*error_); }

  // Scalars. The string readers start after the opening quote.
  bool parse_string_body(std::string& out);
  bool parse_ident(std::string_view rest);
  // Starts after a '-' (positive false) or at the first digit.
  bool parse_integer(bool positive, Number& out);

  // Any value into a tree, within the nesting limit.
  bool parse_value(Value& out);
  // Any value, checked for syntax only, with no nesting limit and no recursion.
  bool ignore_value();
  // Fails with "invalid type: …, expected {expectation}" naming the value
  // at the cursor (reading it, unless it is an array or object).
  bool invalid_type(std::string_view expectation);

  // Containers. `enter` is called on '[' or '{' and consumes it.
  bool enter();
  void leave() { ++remaining_depth_; }
  enum class Step { item, end, fail };
  Step next_key(bool& first, std::string& key);
  bool object_colon();
  Step next_element(bool& first);
  bool end_map();
  bool end_seq();
  // After a failed record: consume its closing bracket if it is next.
  void end_map_after_failure();
  void end_seq_after_failure();

  // After the top-level value of a file: whitespace only.
  bool end_of_text();

  // Key path of a request body.
  void push_key(std::string_view key) {
    if (track_path_) path_.push_back({Segment::key, std::string(key), 0});
  }
  void push_index(std::size_t index) {
    if (track_path_) path_.push_back({Segment::element, {}, index});
  }
  void push_unknown() {
    if (track_path_) path_.push_back({Segment::unknown, {}, 0});
  }
  void pop() {
    if (track_path_) path_.pop_back();
  }

 private:
  struct Segment {
    enum Kind { key, element, unknown } kind;
    std::string name;
    std::size_t index;
  };

  bool fail(ErrorKind kind, std::string message, std::optional<std::size_t> at);
  Position position_of(std::size_t index) const;
  std::string render_path() const;
  // Up to the next quote, backslash or control character.
  void skip_plain_string_bytes();
  bool parse_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  // Past the separator to the next element or member of an open container:
  // its first byte in `next`, or the end at `close`.
  Step next_in_container(bool& first, int close, std::string_view missing_comma, std::string_view eof, int& next);
  bool ignore_string_body();
  bool ignore_escape();
  bool ignore_number();
  bool parse_array(Value& out);
  bool parse_object(Value& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = max_nesting + 1;
  bool track_path_;
  std::vector<Segment> path_;
  std::optional<ReadError> error_;
};

}  // namespace velto::json
