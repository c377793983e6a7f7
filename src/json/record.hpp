// Describing a record once gives it every JSON form: read from a file text,
// from a request body (with key paths), from a value tree, and written
// compact or pretty.
//
//   struct Point { std::string name; std::uint16_t x; std::optional<double> z; };
//   template <> struct velto::json::RecordTraits<Point> {
//     static constexpr std::string_view name = "Point";
//     static constexpr auto fields = std::tuple{
//         required_field("name", &Point::name),
//         defaulted_field("x", &Point::x, +[] { return std::uint16_t{7}; }),
//         optional_field("z", &Point::z),
//     };
//   };
//
// Supported member types: std::string, std::filesystem::path, bool,
// std::uint8_t/16/32/64, double, std::optional<T>, std::vector<T>,
// std::map<std::string, std::string>, json::Value and other records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/describe.hpp"
#include "json/read_error.hpp"
#include "json/text_reader.hpp"
#include "common/utf8.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace velto::json {

// ---- describing records ---------------------------------------------------

enum class Presence {
  required,   // absent: "missing field"
  optional,   // absent or null: none
  defaulted,  // absent: the default; null is a wrong type
};

// Ties a JSON key to a member and says what its absence means. make_default is null unless
// presence is defaulted, so it may be called only in that case.
template <class Owner, class Member>
struct FieldSpec {
  std::string_view key;
  Member Owner::*member;
  Presence presence;
  Member (*make_default)();
};

template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> required_field(std::string_view key, Member Owner::*member) {
  return {key, member, Presence::required, nullptr};
}

template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> optional_field(std::string_view key, Member Owner::*member) {
  return {key, member, Presence::optional, nullptr};
}

// Member is deduced from both arguments, so the default maker must be a real function pointer
// returning exactly the member's type. A bare lambda does not deduce, hence the `+` in the example
// at the top.
template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> defaulted_field(std::string_view key, Member Owner::*member,
                                                   Member (*make_default)()) {
  return {key, member, Presence::defaulted, make_default};
}

// Left undefined on purpose of the concept below: a type without a specialization simply is not a
// Record.
template <class T>
struct RecordTraits;

// Checks only that name and fields exist; a malformed fields tuple shows up later, when a reader
// or writer is instantiated.
template <class T>
concept Record = requires {
  RecordTraits<T>::name;
  RecordTraits<T>::fields;
};

// ---- type properties ------------------------------------------------------

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
constexpr bool is_unsigned_field =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

using StringMap = std::map<std::string, std::string>;

// The words after "expected" in an error. An optional is described by its inner type, so a wrong
// value for std::optional<double> says "f64". The static_assert depends on T, so it fires only
// when an unsupported type is really used.
template <class T>
std::string expectation() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, std::filesystem::path>) return "path string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (is_optional<T>::value) return expectation<typename T::value_type>();
  else if constexpr (is_vector<T>::value) return "a sequence";
  else if constexpr (std::is_same_v<T, StringMap>) return "a map";
  else if constexpr (Record<T>) return "struct " + std::string(RecordTraits<T>::name);
  else static_assert(sizeof(T) == 0, "no JSON form for this type");
}

namespace detail {

// Known at compile time, so it can size the `seen` arrays.
template <Record T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<T>::fields)>>;

// Searches the fields in declaration order and returns -1 for an unknown key. A fold cannot stop
// early, so the `found < 0` test keeps the first match while the rest are stepped over.
template <Record T>
int field_index(std::string_view key) {
  int found = -1;
  int i = 0;
  std::apply([&](const auto&... f) { ((found < 0 && f.key == key ? found = i : 0, ++i), ...); },
             RecordTraits<T>::fields);
  return found;
}

// For the Point record in the example at the top this gives "struct Point with 3 elements".
template <Record T>
std::string length_expectation() {
  constexpr std::size_t n = field_count<T>;
  return "struct " + std::string(RecordTraits<T>::name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

inline std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

inline std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
inline std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// Calls fn(field_spec) for the field at a run-time index.
template <Record T, class Fn>
bool with_field(std::size_t index, Fn&& fn) {
  // Stays false if no field has this index, which callers would take for a failed decode with no
  // error raised. They must rule out the -1 of field_index first.
  bool result = false;
  std::size_t i = 0;
  // Fields have different types, so a run-time index cannot pick one with std::get. The fold
  // passes over all specs and calls fn for the matching one; the `, 0` gives both arms of the
  // conditional the type int.
  std::apply([&](const auto&... f) { ((i++ == index ? (result = fn(f), 0) : 0), ...); },
             RecordTraits<T>::fields);
  return result;
}

// Fills the fields not seen; false at the first missing required field
// (whose key is then in `missing`).
template <Record T, std::size_t N>
bool fill_missing(T& out, const std::array<bool, N>& seen, std::string_view& missing) {
  bool ok = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // The index advances with each field as long as ok holds. After a failure the short
              // circuit skips the increment, which no longer matters because every later field
              // returns here too.
              if (!ok || seen[i++]) return;
              switch (f.presence) {
                case Presence::required:
                  ok = false;
                  missing = f.key;
                  break;
                case Presence::optional:
                  out.*(f.member) = {};
                  break;
                case Presence::defaulted:
                  out.*(f.member) = f.make_default();
                  break;
              }
            }(),
            ...);
      },
      RecordTraits<T>::fields);
  return ok;
}

}  // namespace detail

// ---- reading from text ----------------------------------------------------

template <class T>
bool decode(TextReader& r, T& out);

namespace detail {

// Reads members in whatever order they come, until next_key reports the end. decode_record has
// already entered the object and does the closing, so this function must do neither.
template <Record T>
bool visit_object(TextReader& r, T& out) {
  std::array<bool, field_count<T>> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    auto step = r.next_key(first, key);
    if (step == TextReader::Step::fail) return false;
    if (step == TextReader::Step::end) break;
    int index = field_index<T>(key);
    if (index < 0) {
      // An unknown key goes on the path too, so an error inside its skipped value can name it.
      // Here and below, a failure returns without pop, which leaves the path at the failing value.
      r.push_key(key);
      if (!r.object_colon() || !r.ignore_value()) return false;
      r.pop();
      continue;
    }
    // Checked before push_key, so the path names the enclosing object and the message names the
    // key. The same holds for a missing field below.
    if (seen[index]) return r.data_unpositioned(duplicate_field(key));
    seen[index] = true;
    r.push_key(key);
    if (!r.object_colon()) return false;
    if (!with_field<T>(index, [&](const auto& f) { return decode(r, out.*(f.member)); })) return false;
    r.pop();
  }
  std::string_view missing;
  if (!fill_missing(out, seen, missing)) return r.data_unpositioned(missing_field(missing));
  return true;
}

// Reads the positional form, with elements matched to fields in declaration order. Too short an
// array is filled up only from defaulted fields; an optional field must be present here, unlike in
// an object. For the example Point, ["a", 7] fails at z with "invalid length 2, expected struct
// Point with 3 elements". Elements past the last field are not read here and are left to end_seq
// in decode_record.
template <Record T>
bool visit_array(TextReader& r, T& out) {
  bool ok = true;
  bool first = true;
  // Set once next_element reports the end, so it is not asked again for the remaining fields.
  bool ended = false;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!ok) return;
              std::size_t i = index++;
              if (!ended) {
                // Pushed before it is known whether an element follows, so that a failure in
                // next_element carries the index. If the array has ended, the pop below takes it
                // off again.
                r.push_index(i);
                auto step = r.next_element(first);
                if (step == TextReader::Step::fail) {
                  ok = false;
                  return;
                }
                if (step == TextReader::Step::item) {
                  ok = decode(r, out.*(f.member));
                  if (ok) r.pop();
                  return;
                }
                r.pop();
                ended = true;
              }
              if (f.presence == Presence::defaulted) {
                out.*(f.member) = f.make_default();
              } else {
                ok = r.data_unpositioned(invalid_length(i, length_expectation<T>()));
              }
            }(),
            ...);
      },
      RecordTraits<T>::fields);
  return ok;
}

// Accepts a record as an object or as an array. The visit functions handle the contents, while
// nesting and the closing bracket are handled here, with leave called on success and failure
// alike.
template <Record T>
bool decode_record(TextReader& r, T& out) {
  int c = r.peek_ws();
  if (c < 0) return r.syntax_peeked(msg::eof_value);
  if (c == '{') {
    if (!r.enter()) return false;
    bool ok = visit_object(r, out);
    r.leave();
    if (ok) return r.end_map();
    // Missing, duplicate and wrong-length errors are raised without a position and come back
    // through here. The closing step runs first and fix_position second; keep that order, as the
    // reader may have moved on in between.
    r.end_map_after_failure();
    r.fix_position();
    return false;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    bool ok = visit_array(r, out);
    r.leave();
    if (ok) return r.end_seq();
    r.end_seq_after_failure();
    r.fix_position();
    return false;
  }
  return r.invalid_type(expectation<T>());
}

// A number where one must stand; anything else is the invalid-type error.
inline bool decode_number(TextReader& r, Number& n, std::string_view expected) {
  int c = r.peek_ws();
  if (c < 0) return r.syntax_peeked(msg::eof_value);
  // The sign is consumed here and passed on as a flag. parse_integer can also deliver a floating
  // number, so callers must look at n.kind.
  if (c == '-') {
    r.eat();
    return r.parse_integer(false, n);
  }
  if (c >= '0' && c <= '9') return r.parse_integer(true, n);
  return r.invalid_type(expected);
}

// Separates a wrong value from a wrong type. For a u8, 300 gives "invalid value: integer `300`,
// expected u8", and a negative integer is an invalid value as well. 1.0 gives "invalid type:
// floating point `1.0`, expected u8", although it is whole.
template <class T>
bool decode_unsigned(TextReader& r, T& out) {
  Number n;
  if (!decode_number(r, n, expectation<T>())) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      // Compared at 64 bits before the cast, which would otherwise wrap 300 to 44.
      if (n.u <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n.u);
        return true;
      }
      return r.data_here("invalid value: " + describe_number(n) + ", expected " + expectation<T>());
    case Number::Kind::negative_integer:
      return r.data_here("invalid value: " + describe_number(n) + ", expected " + expectation<T>());
    case Number::Kind::floating:
      break;
  }
  return r.data_here("invalid type: " + describe_number(n) + ", expected " + expectation<T>());
}

// Takes integers as well as floats; above 2^53 an integer may be rounded to the nearest double.
inline bool decode_f64(TextReader& r, double& out) {
  Number n;
  if (!decode_number(r, n, "f64")) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer: out = static_cast<double>(n.u); break;
    case Number::Kind::negative_integer: out = static_cast<double>(n.i); break;
    case Number::Kind::floating: out = n.f; break;
  }
  return true;
}

// The opening quote is consumed here, so parse_string_body starts at the first character of the
// contents.
inline bool decode_text(TextReader& r, std::string& out, std::string_view expected) {
  int c = r.peek_ws();
  if (c < 0) return r.syntax_peeked(msg::eof_value);
  if (c != '"') return r.invalid_type(expected);
  r.eat();
  return r.parse_string_body(out);
}

inline bool decode_bool(TextReader& r, bool& out) {
  int c = r.peek_ws();
  if (c < 0) return r.syntax_peeked(msg::eof_value);
  if (c == 't') {
    r.eat();
    // Set before the remaining letters are checked, so out means something only if the function
    // returns true.
    out = true;
    return r.parse_ident("rue");
  }
  if (c == 'f') {
    r.eat();
    out = false;
    return r.parse_ident("alse");
  }
  return r.invalid_type("a boolean");
}

// Appends to out without clearing it, so elements already there would stay in front. The readers
// below start from a value-initialized record.
template <class T>
bool decode_list(TextReader& r, std::vector<T>& out) {
  int c = r.peek_ws();
  if (c < 0) return r.syntax_peeked(msg::eof_value);
  if (c != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  bool first = true;
  for (std::size_t index = 0;; ++index) {
    // As in visit_array, the index is pushed before looking for an element and popped again at the
    // end of the list.
    r.push_index(index);
    auto step = r.next_element(first);
    if (step == TextReader::Step::fail) return false;
    if (step == TextReader::Step::end) {
      r.pop();
      break;
    }
    // Decoding into a local and moving it in also works for std::vector<bool>, whose elements
    // cannot be bound to a bool&.
    T element{};
    if (!decode(r, element)) return false;
    r.pop();
    out.push_back(std::move(element));
  }
  r.leave();
  return r.end_seq();
}

// Values must be strings, and null is refused. Unlike in a record, a repeated key is no error: the
// last value wins.
inline bool decode_map(TextReader& r, StringMap& out) {
  int c = r.peek_ws();
  if (c < 0) return r.syntax_peeked(msg::eof_value);
  if (c != '{') return r.invalid_type("a map");
  if (!r.enter()) return false;
  bool first = true;
  std::string key;
  for (;;) {
    auto step = r.next_key(first, key);
    if (step == TextReader::Step::fail) return false;
    if (step == TextReader::Step::end) break;
    r.push_key(key);
    std::string value;
    if (!r.object_colon() || !decode_text(r, value, "a string")) return false;
    r.pop();
    // The key is moved from only after push_key has used it; next_key fills it anew in the next
    // round.
    out.insert_or_assign(std::move(key), std::move(value));
  }
  r.leave();
  return r.end_map();
}

}  // namespace detail

// Picks the decoder from the member's type at compile time. It is declared ahead of the helpers
// because records and lists call back into it for their members, which is how nesting works. A new
// member type needs a branch here and in decode_tree, expectation and encode.
template <class T>
bool decode(TextReader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::decode_text(r, out, "a string");
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    std::string text;
    if (!detail::decode_text(r, text, "path string")) return false;
    out = std::filesystem::path(std::move(text));
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::decode_bool(r, out);
  } else if constexpr (is_unsigned_field<T>) {
    return detail::decode_unsigned(r, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::decode_f64(r, out);
  } else if constexpr (is_optional<T>::value) {
    // One letter is enough to choose null, and parse_ident then checks the rest. At the end of the
    // text the test fails and the inner decoder reports the error.
    if (r.peek_ws() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    // A separate inner value keeps out as it was if decoding fails.
    typename T::value_type inner{};
    if (!decode(r, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>::value) {
    return detail::decode_list(r, out);
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return detail::decode_map(r, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.parse_value(out);
  } else if constexpr (Record<T>) {
    return detail::decode_record(r, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// The whole text of a file: one value, then whitespace only.
template <class T>
std::expected<T, ReadError> read_json_text(std::string_view text) {
  // The flag turns key paths on for bodies and off for file texts.
  TextReader r(text, false);
  T out{};
  // Trailing text is looked at only after the value has decoded, so an error in the value comes
  // first.
  if (!decode(r, out) || !r.end_of_text()) return std::unexpected(r.take_error());
  return out;
}

// A request body: one value from the start; what follows it is not read.
// Errors carry the key path of the failing value.
template <class T>
std::expected<T, ReadError> read_json_body(std::string_view body) {
  TextReader r(body, true);
  T out{};
  if (!decode(r, out)) return std::unexpected(r.take_error());
  return out;
}

// ---- reading from a value tree --------------------------------------------

namespace detail {



// Carries the error while a tree is decoded, in the role TextReader has for texts. There is no
// position or path to track.
struct TreeReader {
  std::optional<ReadError> error;

  // Keeps the first error and always returns false, so a decoder can report and leave in one
  // return statement.
  bool fail(std::string message) {
    if (!error) error = ReadError{ErrorKind::data, std::move(message), std::nullopt, {}};
    return false;
  }
  bool invalid_type(const Value& v, std::string_view expected) {
    return fail("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
  }
};

// Takes the value by non-const reference because strings and whole subtrees are moved out of it. A
// tree must not be decoded twice.
template <class T>
bool decode_tree(TreeReader& r, Value& v, T& out);

// The tree counterpart of decode_record, with the same object and array forms and the same rules
// for absent fields.
template <Record T>
bool decode_tree_record(TreeReader& r, Value& v, T& out) {
  if (v.is_object()) {
    std::array<bool, field_count<T>> seen{};
    for (auto& [key, member] : v.as_object()) {
      int index = field_index<T>(key);
      // Unknown keys are skipped without looking at their values.
      if (index < 0) continue;
      seen[index] = true;
      if (!with_field<T>(index, [&](const auto& f) { return decode_tree(r, member, out.*(f.member)); })) {
        return false;
      }
    }
    std::string_view missing;
    if (!fill_missing(out, seen, missing)) return r.fail(missing_field(missing));
    return true;
  }
  if (v.is_array()) {
    auto& elements = v.as_array();
    bool ok = true;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!ok) return;
                std::size_t i = index++;
                // Past the end of the array only defaulted fields can be filled; an optional one
                // is an error, as in visit_array.
                if (i < elements.size()) {
                  ok = decode_tree(r, elements[i], out.*(f.member));
                } else if (f.presence == Presence::defaulted) {
                  out.*(f.member) = f.make_default();
                } else {
                  ok = r.fail(invalid_length(i, length_expectation<T>()));
                }
              }(),
              ...);
        },
        RecordTraits<T>::fields);
    // Checked after the fields, so a bad element is reported before a surplus one. Four elements
    // for a three-field record give "invalid length 4, expected fewer elements in array".
    if (ok && elements.size() > field_count<T>) {
      return r.fail(invalid_length(elements.size(), "fewer elements in array"));
    }
    return ok;
  }
  return r.invalid_type(v, expectation<T>());
}

template <class T>
bool decode_tree_unsigned(TreeReader& r, Value& v, T& out) {
  switch (v.kind()) {
    case Value::Kind::unsigned_integer:
      if (v.as_unsigned() <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(v.as_unsigned());
        return true;
      }
      // An integer too large for T gets the same "invalid value" wording as a negative one. Floats
      // reach the default case and are an invalid type, matching decode_unsigned.
      [[fallthrough]];
    case Value::Kind::negative_integer:
      return r.fail("invalid value: " + describe_value(v) + ", expected " + expectation<T>());
    default:
      return r.invalid_type(v, expectation<T>());
  }
}

template <class T>
bool decode_tree(TreeReader& r, Value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
    if (v.kind() != Value::Kind::string) return r.invalid_type(v, expectation<T>());
    // Serves both strings and paths through assignment from a std::string; expectation<T> above
    // keeps their error texts apart.
    out = std::move(v.as_string());
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() != Value::Kind::boolean) return r.invalid_type(v, "a boolean");
    out = v.as_bool();
    return true;
  } else if constexpr (is_unsigned_field<T>) {
    return decode_tree_unsigned(r, v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    switch (v.kind()) {
      case Value::Kind::unsigned_integer: out = static_cast<double>(v.as_unsigned()); return true;
      case Value::Kind::negative_integer: out = static_cast<double>(v.as_negative()); return true;
      case Value::Kind::floating: out = v.as_double(); return true;
      default: return r.invalid_type(v, "f64");
    }
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!decode_tree(r, v, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return r.invalid_type(v, "a sequence");
    // Appends like decode_list, and moves contents out of the elements as it goes.
    for (auto& element : v.as_array()) {
      typename T::value_type item{};
      if (!decode_tree(r, element, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  } else if constexpr (std::is_same_v<T, StringMap>) {
    if (!v.is_object()) return r.invalid_type(v, "a map");
    for (auto& [key, member] : v.as_object()) {
      std::string text;
      if (!decode_tree(r, member, text)) return false;
      out.insert_or_assign(key, std::move(text));
    }
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    // Takes over the whole subtree without looking inside.
    out = std::move(v);
    return true;
  } else if constexpr (Record<T>) {
    return decode_tree_record(r, v, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace detail

// A record from a value tree, consuming it. Keys are met in byte order;
// errors carry neither position nor key path.
template <class T>
std::expected<T, ReadError> read_json_value(Value value) {
  detail::TreeReader r;
  T out{};
  // The error can be dereferenced because a false result in the tree decoders comes from
  // TreeReader::fail. A new branch that returns false must go through it too.
  if (!detail::decode_tree(r, value, out)) return std::unexpected(std::move(*r.error));
  return out;
}

// ---- writing --------------------------------------------------------------

inline constexpr std::string_view invalid_path_message = "path contains invalid UTF-8 characters";

// The writing side of decode, with the same choice by type. It returns nothing: a failure is noted
// in the writer and encoding goes on.
template <class T>
void encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    const std::string& native = v.native();
    // The bytes of a path need not be UTF-8, but JSON text must be. A null fills the place after
    // the key so the surrounding structure stays complete, and try_write_json then discards the
    // text.
    if (!is_valid_utf8(native)) {
      w.fail(std::string(invalid_path_message));
      w.null();
    } else {
      w.string(native);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (is_unsigned_field<T>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.floating(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      encode(w, *v);
    } else {
      // An empty optional is written as null, not left out, and reads back as empty.
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& element : v) encode(w, element);
    w.end_array();
  } else if constexpr (std::is_same_v<T, StringMap>) {
    w.begin_object();
    for (const auto& [key, text] : v) {
      w.key(key);
      w.string(text);
    }
    w.end_object();
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (Record<T>) {
    w.begin_object();
    // Writes each field in declaration order, so the key order of the output follows the traits.
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                w.key(f.key);
                encode(w, v.*(f.member));
              }(),
              ...);
        },
        RecordTraits<T>::fields);
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Fails only for a file path that is not valid UTF-8.
template <class T>
std::expected<std::string, std::string> try_write_json(const T& v, Style style) {
  Writer w(style);
  encode(w, v);
  // Asked only after the whole value has been encoded; any text produced by then is dropped in
  // favor of the error.
  if (w.error()) return std::unexpected(*w.error());
  return std::move(w).take();
}

// For values that always have a JSON form (no file paths inside).
template <class T>
std::string write_json_compact(const T& v) {
  // The writer's error is not consulted, so a T with an invalid path inside would come out with
  // null in its place. Such types belong in try_write_json.
  Writer w(Style::compact);
  encode(w, v);
  return std::move(w).take();
}

// Has the same precondition as write_json_compact and differs only in style.
template <class T>
std::string write_json_pretty(const T& v) {
  Writer w(Style::pretty);
  encode(w, v);
  return std::move(w).take();
}

}  // namespace velto::json
