/*
 * Walks a JSON text with a single cursor, either building a Value tree or skipping a value.
 * parse_value picks a reader from the next byte and hands arrays and objects to helpers that call
 * back into it. A container is read in a fixed order: enter, then next_element or next_key until
 * Step::end, then leave, then end_seq or end_map, because the closing bracket stays under the
 * cursor until that last call. Errors funnel into fail, which captures position and key path at
 * that moment, so the value readers here return at once on false without restoring depth or path.
 */
#include "json/text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/utf8.hpp"

namespace velto::json {
namespace {

// Takes an int so that the -1 that peek gives at the end of the text is simply not a digit, and
// digit loops stop there unaided.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a float literal whose conversion left the double range is too
// large (rather than too small): the decimal exponent of its first non-zero
// digit decides, which at these magnitudes is never close to zero.
bool overflows(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  long long first_digit_exponent = 0;
  bool found = false;
  long long int_digits = 0;
  for (; i < literal.size() && is_digit(literal[i]); ++i, ++int_digits) {
    if (!found && literal[i] != '0') {
      found = true;
      first_digit_exponent = -int_digits;  // fixed up below
    }
  }
  // With the negated offset stored above, this yields the digit's power of ten: in "0500" the 5
  // has offset 1 of 4 digits, so -1 + 3 = 2.
  if (found) first_digit_exponent += int_digits - 1;
  if (i < literal.size() && literal[i] == '.') {
    long long k = 0;
    for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
      ++k;
      if (!found && literal[i] != '0') {
        found = true;
        first_digit_exponent = -k;
      }
    }
  }
  if (!found) return false;
  long long exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      // The cap keeps a very long exponent from overflowing the accumulator, and a capped value is
      // still far outside the range of a double.
      exponent = std::min<long long>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  return first_digit_exponent + exponent > 0;
}

}  // namespace

// ---- errors -------------------------------------------------------------

Position TextReader::position_of(std::size_t index) const {
  std::string_view consumed = text_.substr(0, std::min(index, text_.size()));
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
  auto last_newline = consumed.rfind('\n');
  p.column = last_newline == std::string_view::npos ? consumed.size() : consumed.size() - last_newline - 1;
  return p;
}

// Joins the segments so that a key "a", element 0 and key "b" become "a[0].b". Elements take no
// dot before them, and the first segment has none either. A path that is empty or holds only
// unknown segments gives an empty string.
std::string TextReader::render_path() const {
  bool all_unknown = std::all_of(path_.begin(), path_.end(),
                                 [](const Segment& s) { return s.kind == Segment::unknown; });
  if (all_unknown) return {};
  std::string out;
  const char* separator = "";
  for (const auto& s : path_) {
    switch (s.kind) {
      case Segment::element:
        out += '[' + std::to_string(s.index) + ']';
        break;
      case Segment::key:
        out += separator;
        out += s.name;
        break;
      case Segment::unknown:
        out += separator;
        out += '?';
        break;
    }
    separator = ".";
  }
  return out;
}

// Later failures leave the recorded error untouched, so a caller may report again while unwinding.
// The path is rendered here and not later, so segments must be pushed before the step that can
// fail. Without `at` the position stays unset until fix_position.
bool TextReader::fail(ErrorKind kind, std::string message, std::optional<std::size_t> at) {
  if (error_) return false;
  ReadError e;
  e.kind = kind;
  e.message = std::move(message);
  if (at) e.position = position_of(*at);
  if (track_path_) e.path = render_path();
  error_ = std::move(e);
  return false;
}

bool TextReader::syntax_peeked(std::string_view message) {
  // At the end of the text there is no byte under the cursor to count, hence the clamp.
  return fail(ErrorKind::syntax, std::string(message), std::min(text_.size(), pos_ + 1));
}

bool TextReader::data_unpositioned(std::string message) {
  return fail(ErrorKind::data, std::move(message), std::nullopt);
}

// Uses the cursor as it stands at the call, so end_map_after_failure or end_seq_after_failure has
// to run first. An error that already has a position keeps it.
void TextReader::fix_position() {
  if (error_ && !error_->position) error_->position = position_of(pos_);
}

// ---- scalars ------------------------------------------------------------

int TextReader::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return peek();
}

// The caller has eaten the first letter and passes the remainder, such as "ull" for null. A
// mismatching byte is eaten before the error is raised, so the reported column includes it.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = peek();
    if (c < 0) return syntax_here(msg::eof_value);
    eat();
    if (c != static_cast<unsigned char>(expected)) return syntax_here(msg::expected_ident);
  }
  return true;
}

bool TextReader::decode_hex_escape(std::uint16_t& out) {
  if (pos_ + 4 > text_.size()) {
    // With fewer than four bytes left, the cursor jumps to the end so that the error is reported
    // there, even if one of the remaining bytes is not a hex digit.
    pos_ = text_.size();
    return syntax_here(msg::eof_string);
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(text_[pos_]));
    eat();
    if (v < 0) return syntax_here(msg::invalid_escape);
    // Each digit shifts the earlier ones up by four bits, so "00e9" ends as 0x00E9.
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  out = n;
  return true;
}

// Starts after the backslash and appends the decoded character as UTF-8. Code units outside the
// surrogate range stand alone; a leading surrogate takes a second escape to complete it, and a
// trailing one in first place is an error.
bool TextReader::parse_escape(std::string& out) {
  int c = peek();
  if (c < 0) return syntax_here(msg::eof_string);
  eat();
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return syntax_here(msg::invalid_escape);
  }
  std::uint16_t first;
  if (!decode_hex_escape(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) return syntax_here(msg::lone_surrogate);
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char expected : {'\\', 'u'}) {
    int next = peek();
    if (next < 0) return syntax_here(msg::eof_string);
    eat();
    if (next != expected) return syntax_here(msg::unexpected_end_of_hex);
  }
  std::uint16_t second;
  if (!decode_hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return syntax_here(msg::lone_surrogate);
  // Each surrogate carries ten bits. For D83D and DE00 the parts are 0x3D << 10 = 0xF400 and
  // 0x200, which with 0x10000 make 0x1F600.
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(first - 0xD800) << 10) | (second - 0xDC00)));
  return true;
}

void TextReader::skip_plain_string_bytes() {
  while (pos_ < text_.size()) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 sequences would otherwise
    // be negative and be taken for control characters.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"' || c == '\\' || c < 0x20) return;
    ++pos_;
  }
}

// Copies unescaped stretches in one append instead of byte by byte, and restarts the stretch after
// each escape. `out` is cleared first, so a buffer can be reused, and it holds partial text after
// a failure.
bool TextReader::parse_string_body(std::string& out) {
  out.clear();
  std::size_t run = pos_;  // first byte not yet copied
  for (;;) {
    skip_plain_string_bytes();
    if (pos_ == text_.size()) return syntax_here(msg::eof_string);
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    // Has to come before the special byte is eaten, so that the quote or backslash stays out of
    // the copied run.
    out.append(text_, run, pos_ - run);
    if (c == '"') {
      eat();
      // Escapes always give valid UTF-8, so checking the result checks the raw bytes.
      if (!is_valid_utf8(out)) return syntax_here(msg::invalid_unicode);
      return true;
    }
    eat();
    if (c != '\\') return syntax_here(msg::control_character);
    if (!parse_escape(out)) return false;
    run = pos_;
  }
}

// Checks the form of an escape without decoding it, so surrogates are not matched into pairs as in
// parse_escape.
bool TextReader::ignore_escape() {
  int c = peek();
  if (c < 0) return syntax_here(msg::eof_string);
  eat();
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      std::uint16_t ignored;
      return decode_hex_escape(ignored);
    }
    default:
      return syntax_here(msg::invalid_escape);
  }
}

// Accepts the same delimiters and control character rule as parse_string_body, but collects no
// text and does not check UTF-8.
bool TextReader::ignore_string_body() {
  for (;;) {
    skip_plain_string_bytes();
    if (pos_ == text_.size()) return syntax_here(msg::eof_string);
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    eat();
    if (c == '"') return true;
    if (c != '\\') return syntax_here(msg::control_character);
    if (!ignore_escape()) return false;
  }
}

// Scans the number by JSON's grammar first, gathering up to 64 bits on the way, and only then
// picks its kind. Literals with a fraction, an exponent or too many digits are converted again
// from the text as doubles.
bool TextReader::parse_integer(bool positive, Number& out) {
  // For a negative number the '-' has already been eaten, so one step back puts it into the
  // literal that from_chars reads.
  std::size_t start = positive ? pos_ : pos_ - 1;
  int c = peek();
  if (c < 0) return syntax_here(msg::eof_value);
  eat();
  std::uint64_t significand = 0;
  bool too_long = false;  // beyond 64 bits: read as a float
  if (c == '0') {
    // A leading zero must be the whole integer part: "0" and "0.5" pass, "01" fails.
    if (is_digit(peek())) return syntax_peeked(msg::invalid_number);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With
      // 1844674407370955161 read so far, a 5 still fits and gives the 64-bit maximum, while a 6
      // exceeds the limit. Later digits are then still eaten, but no longer accumulated.
      if (!too_long && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_long = true;
      if (!too_long) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return syntax_here(msg::invalid_number);
  }

  bool is_float = too_long;
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    // "1." at the end of the text is reported as unfinished, and "1.x" as an invalid number.
    if (!any) return syntax_peeked(peek() < 0 ? msg::eof_value : msg::invalid_number);
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = peek();
    if (d < 0) return syntax_here(msg::eof_value);
    eat();
    if (!is_digit(d)) return syntax_here(msg::invalid_number);
    while (is_digit(peek())) eat();
    is_float = true;
  }

  if (!is_float) {
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    if (positive) {
      out = {Number::Kind::unsigned_integer, significand, 0, 0};
    } else if (significand == 0 || significand > min_magnitude) {
      // "-0" and integers below the signed range are floats.
      out = {Number::Kind::floating, 0, 0, -static_cast<double>(significand)};
    } else {
      // Negating in unsigned arithmetic also covers the lowest value: 9223372036854775808 maps to
      // itself and converts to the signed minimum, whereas negating it as a signed integer would
      // overflow.
      out = {Number::Kind::negative_integer, 0, static_cast<std::int64_t>(0 - significand), 0};
    }
    return true;
  }

  std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars reports this for both extremes and leaves `value` unchanged, so the two are told
  // apart here: "1e400" is an error, "-1e-400" becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(literal)) return syntax_here(msg::number_out_of_range);
    value = positive ? 0.0 : -0.0;
  }
  out = {Number::Kind::floating, 0, 0, value};
  return true;
}

// Starts after any '-', like parse_integer, but converts nothing, so magnitude is not checked and
// "1e400" passes.
bool TextReader::ignore_number() {
  int c = peek();
  // eat moves the cursor unconditionally; the guard keeps it from passing the end of the text.
  if (c >= 0) eat();
  if (c == '0') {
    if (is_digit(peek())) return syntax_peeked(msg::invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return syntax_here(msg::invalid_number);
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    if (!any) return syntax_peeked(msg::invalid_number);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = peek();
    if (d >= 0) eat();
    if (!is_digit(d)) return syntax_here(msg::invalid_number);
    while (is_digit(peek())) eat();
  }
  return true;
}

// ---- values -------------------------------------------------------------

bool TextReader::parse_value(Value& out) {
  int c = peek_ws();
  if (c < 0) return syntax_peeked(msg::eof_value);
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      eat();
      std::string s;
      if (!parse_string_body(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[':
      return parse_array(out);
    case '{':
      return parse_object(out);
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    bool positive = c != '-';
    // parse_integer expects the sign to be consumed, but a first digit to be still under the
    // cursor.
    if (!positive) eat();
    Number n;
    if (!parse_integer(positive, n)) return false;
    switch (n.kind) {
      case Number::Kind::unsigned_integer: out = Value(n.u); break;
      case Number::Kind::negative_integer: out = Value(n.i); break;
      case Number::Kind::floating: out = Value(n.f); break;
    }
    return true;
  }
  return syntax_peeked(msg::expected_value);
}

// Collects elements in a local array. For "[1,2]" next_element gives two items, then an end at
// index 2, whose path segment is popped before end_seq eats the bracket.
bool TextReader::parse_array(Value& out) {
  if (!enter()) return false;
  Value::Array elements;
  bool first = true;
  for (std::size_t index = 0;; ++index) {
    // Pushed before looking for the element, so that a missing comma or a bad value is reported
    // under this index.
    push_index(index);
    Step step = next_element(first);
    if (step == Step::fail) return false;
    if (step == Step::end) {
      pop();
      break;
    }
    Value element;
    if (!parse_value(element)) return false;
    pop();
    elements.push_back(std::move(element));
  }
  leave();
  if (!end_seq()) return false;
  out = Value(std::move(elements));
  return true;
}

bool TextReader::parse_object(Value& out) {
  if (!enter()) return false;
  std::vector<Value::Member> members;
  bool first = true;
  std::string key;
  for (;;) {
    Step step = next_key(first, key);
    if (step == Step::fail) return false;
    if (step == Step::end) break;
    // Takes the place of the unknown segment that next_key removed, so errors in the colon or the
    // value name this key.
    push_key(key);
    Value member;
    if (!object_colon() || !parse_value(member)) return false;
    pop();
    // The moved-from key can be reused because next_key has parse_string_body clear it before
    // filling it again.
    members.emplace_back(std::move(key), std::move(member));
  }
  leave();
  if (!end_map()) return false;
  // Members arrive in text order, repeats included; sorting and dropping repeats is left to
  // Value::object.
  out = Value::object(std::move(members));
  return true;
}

// Each round of the outer loop skips one scalar or opening bracket; the inner loop then closes
// finished containers. In "[1,{"a":2}]" the 2 is followed by '}' and ']', which pop both frames,
// and the empty stack ends the call. A comma commits to another item, so "[1,]" fails with
// expected_value, not trailing_comma.
bool TextReader::ignore_value() {
  // An explicit stack of open brackets: skipped values have no depth limit.
  std::string open;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return syntax_peeked(msg::eof_value);
    bool opened = false;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!ignore_string_body()) return false;
        break;
      case '[':
      case '{':
        eat();
        open += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (c == '-') {
          eat();
        } else if (!is_digit(c)) {
          return syntax_peeked(msg::expected_value);
        }
        if (!ignore_number()) return false;
    }

    // After a value (or an opening bracket): close what ends here, then
    // expect the next element or member.
    bool accept_comma = !opened;
    for (;;) {
      if (open.empty()) return true;
      char frame = open.back();
      int next = peek_ws();
      if (next == ',' && accept_comma) {
        eat();
        break;
      }
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        eat();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (next < 0) return syntax_peeked(frame == '[' ? msg::eof_list : msg::eof_object);
      if (accept_comma) {
        return syntax_peeked(frame == '[' ? msg::expected_list_comma : msg::expected_object_comma);
      }
      break;  // the first element or member of a container just opened
    }

    // In an object the key and colon are consumed here, so the outer loop always resumes where a
    // value is expected.
    if (open.back() == '{') {
      int k = peek_ws();
      if (k < 0) return syntax_peeked(msg::eof_object);
      if (k != '"') return syntax_peeked(msg::key_must_be_string);
      eat();
      if (!ignore_string_body()) return false;
      int colon = peek_ws();
      if (colon < 0) return syntax_peeked(msg::eof_object);
      if (colon != ':') return syntax_peeked(msg::expected_colon);
      eat();
    }
  }
}

// Does not skip whitespace, so the cursor must already be on the value. Scalars are read first: a
// malformed one reports its own syntax error, and a good one puts the position after its last
// byte. For an array or object the position is just before the bracket.
bool TextReader::invalid_type(std::string_view expectation) {
  int c = peek();
  std::string unexpected;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_string_body(s)) return false;
      unexpected = describe_string(s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        bool positive = c != '-';
        if (!positive) eat();
        Number n;
        if (!parse_integer(positive, n)) return false;
        unexpected = describe_number(n);
      } else {
        return syntax_peeked(msg::expected_value);
      }
  }
  return data_here("invalid type: " + unexpected + ", expected " + std::string(expectation));
}

// ---- containers ---------------------------------------------------------

bool TextReader::enter() {
  // The counter starts at 128, so 127 nested containers bring it to 1 and the next reaches 0 and
  // is refused, its bracket not consumed.
  if (--remaining_depth_ == 0) return syntax_peeked(msg::recursion_limit);
  eat();
  return true;
}

// `first` starts true and turns false at the first item, after which a comma is required. The
// closing bracket is left in place for end_map or end_seq.
TextReader::Step TextReader::next_in_container(bool& first, int close, std::string_view missing_comma,
                                               std::string_view eof, int& next) {
  int c = peek_ws();
  if (c == close) return Step::end;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    // A comma in first position also lands here and is returned as an item; the caller then
    // rejects it as a value or key.
    if (!first) return syntax_peeked(missing_comma), Step::fail;
    first = false;
  } else {
    return syntax_peeked(eof), Step::fail;
  }
  if (c == close) return syntax_peeked(msg::trailing_comma), Step::fail;
  if (c < 0) return syntax_peeked(msg::eof_value), Step::fail;
  next = c;
  return Step::item;
}

// While a key is being read its name is not known, so an unknown segment stands in, giving a path
// like "a.?" on errors. It is removed on both end and item; on failure it stays.
TextReader::Step TextReader::next_key(bool& first, std::string& key) {
  push_unknown();
  int c = 0;
  Step step = next_in_container(first, '}', msg::expected_object_comma, msg::eof_object, c);
  if (step == Step::end) pop();
  if (step != Step::item) return step;
  if (c != '"') return syntax_peeked(msg::key_must_be_string), Step::fail;
  eat();
  if (!parse_string_body(key)) return Step::fail;
  pop();
  return Step::item;
}

bool TextReader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return syntax_peeked(msg::eof_object);
  return syntax_peeked(msg::expected_colon);
}

TextReader::Step TextReader::next_element(bool& first) {
  int ignored = 0;
  return next_in_container(first, ']', msg::expected_list_comma, msg::eof_list, ignored);
}

// After Step::end the bracket is already next. The other branches serve a caller that stops asking
// for members earlier.
bool TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return syntax_peeked(msg::trailing_comma);
  if (c < 0) return syntax_peeked(msg::eof_object);
  return syntax_peeked(msg::trailing_characters);
}

bool TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    // The comma is eaten to see what follows: "]" makes it a trailing comma, while another element
    // means the sequence is longer than the caller read.
    return syntax_peeked(peek_ws() == ']' ? msg::trailing_comma : msg::trailing_characters);
  }
  if (c < 0) return syntax_peeked(msg::eof_list);
  return syntax_peeked(msg::trailing_characters);
}

// Records no error of its own, so a missing bracket does not matter here; the cursor just ends up
// where fix_position will measure.
void TextReader::end_map_after_failure() {
  if (peek_ws() == '}') eat();
}

void TextReader::end_seq_after_failure() {
  int c = peek_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    // More elements may follow, so only the comma and whitespace are passed and the position falls
    // before the next byte.
    eat();
    peek_ws();
  }
}

bool TextReader::end_of_text() {
  // Keeps an earlier failure from being answered with true when the cursor happens to be at the
  // end.
  if (failed()) return false;
  if (peek_ws() >= 0) return syntax_peeked(msg::trailing_characters);
  return true;
}

}  // namespace velto::json
