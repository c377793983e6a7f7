// The record reading rules, on a small record that has every kind of field.
#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"

namespace velto::json::test {

struct Pair {
  std::string a;
  std::string b;
};

// Mixes required, defaulted and optional fields. Which is which is set by the traits below, not by
// the initialisers here.
struct Sample {
  std::string id;
  // This 0 is not the reader's default: an absent port reads as 7, from the function in the
  // traits, so the tests can tell the two apart.
  std::uint16_t port = 0;
  std::optional<std::uint8_t> level;
  bool flag = false;
  std::vector<Pair> items;
  std::optional<double> ratio;
  StringMap tags;
  Value extra;
};

struct One {
  std::string event;
};

}  // namespace velto::json::test

// An explicit specialization has to stand before the first read of its type and in a namespace
// that encloses the template, which is why the test namespace is closed around it.
template <>
struct velto::json::RecordTraits<velto::json::test::Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{
      required_field("a", &test::Pair::a),
      required_field("b", &test::Pair::b),
  };
};

template <>
struct velto::json::RecordTraits<velto::json::test::Sample> {
  using S = test::Sample;
  static constexpr std::string_view name = "Sample";
  // The order matters for records written as arrays: element 0 is id, element 1 is port, and so on
  // to element 7, extra. Moving an entry changes which element fills it and the lengths named in
  // refusals. The unary plus turns each lambda into a plain function pointer.
  static constexpr auto fields = std::tuple{
      required_field("id", &S::id),
      defaulted_field("port", &S::port, +[] { return std::uint16_t{7}; }),
      optional_field("level", &S::level),
      required_field("flag", &S::flag),
      defaulted_field("items", &S::items, +[] { return std::vector<test::Pair>{}; }),
      optional_field("ratio", &S::ratio),
      defaulted_field("tags", &S::tags, +[] { return StringMap{}; }),
      defaulted_field("extra", &S::extra, +[] { return Value(); }),
  };
};

template <>
struct velto::json::RecordTraits<velto::json::test::One> {
  static constexpr std::string_view name = "One";
  static constexpr auto fields = std::tuple{required_field("event", &test::One::event)};
};

namespace velto::json::test {
namespace {

struct Case {
  std::string input;
  std::string body_error;  // "ok" when it reads
};

// Turns a read into one string, "ok" or the error with its path and position, so a table can hold
// both outcomes.
template <class T>
std::string body_result(std::string_view input) {
  auto r = read_json_body<T>(input);
  return r ? "ok" : r.error().to_string();
}

class SampleBody : public testing::TestWithParam<Case> {};

TEST_P(SampleBody, ReadsOrRefusesWithPathAndPosition) {
  // A number written with a point or an exponent is refused for port whatever its value: 1e2 is
  // reported as 100.0. The other way round is fine, as ratio takes the integer 1.
  EXPECT_EQ(body_result<Sample>(GetParam().input), GetParam().body_error) << GetParam().input;
}

// Columns count bytes from 1. A refused scalar is reported at its last byte: the port "5" fills
// columns 30 to 32, so 32. A list or map of the wrong type is reported at the byte before its
// bracket, as with [1], where column 29 is the colon. A missing field is reported at the closing
// brace. List elements in a path count from 0, and ? stands for a key that was never read.
INSTANTIATE_TEST_SUITE_P(
    Rules, SampleBody,
    testing::Values(
        Case{R"({"id":"x","flag":true})", "ok"},
        Case{R"({})", "missing field `id` at line 1 column 2"},
        Case{R"({"flag":true})", "missing field `id` at line 1 column 13"},
        Case{R"({"id":"x"})", "missing field `flag` at line 1 column 10"},
        Case{R"({"id":"x","id":"x","flag":true})", "duplicate field `id` at line 1 column 14"},
        Case{R"({"id":"x","Id":1,"Id":2,"flag":true,"zz":{"deep":[1,{"a":null}]}})", "ok"},
        Case{R"({"i\u0064":"x","flag":true})", "ok"},
        Case{R"({"id":null,"flag":true})", "id: invalid type: null, expected a string at line 1 column 10"},
        Case{R"({"id":"x","flag":"true"})",
             R"(flag: invalid type: string "true", expected a boolean at line 1 column 23)"},
        Case{R"({"id":"x","flag":1})", "flag: invalid type: integer `1`, expected a boolean at line 1 column 18"},
        Case{R"({"id":"x","flag":true,"port":65535})", "ok"},
        Case{R"({"id":"x","flag":true,"port":65536})",
             "port: invalid value: integer `65536`, expected u16 at line 1 column 34"},
        Case{R"({"id":"x","flag":true,"port":-1})",
             "port: invalid value: integer `-1`, expected u16 at line 1 column 31"},
        Case{R"({"id":"x","flag":true,"port":1.0})",
             "port: invalid type: floating point `1.0`, expected u16 at line 1 column 32"},
        Case{R"({"id":"x","flag":true,"port":1e2})",
             "port: invalid type: floating point `100.0`, expected u16 at line 1 column 32"},
        Case{R"({"id":"x","flag":true,"port":-0})",
             "port: invalid type: floating point `-0.0`, expected u16 at line 1 column 31"},
        Case{R"({"id":"x","flag":true,"port":"5"})",
             R"(port: invalid type: string "5", expected u16 at line 1 column 32)"},
        Case{R"({"id":"x","flag":true,"port":null})",
             "port: invalid type: null, expected u16 at line 1 column 33"},
        Case{R"({"id":"x","flag":true,"port":[1]})",
             "port: invalid type: sequence, expected u16 at line 1 column 29"},
        Case{R"({"id":"x","flag":true,"level":null,"level":1})", "duplicate field `level` at line 1 column 42"},
        Case{R"({"id":"x","flag":true,"level":256})",
             "level: invalid value: integer `256`, expected u8 at line 1 column 33"},
        Case{R"({"id":"x","flag":true,"ratio":1})", "ok"},
        Case{R"({"id":"x","flag":true,"ratio":"1"})",
             R"(ratio: invalid type: string "1", expected f64 at line 1 column 33)"},
        Case{R"({"id":"x","flag":true,"items":{}})",
             "items: invalid type: map, expected a sequence at line 1 column 30"},
        Case{R"({"id":"x","flag":true,"items":[{"a":"1","b":"2"},{"a":"1","b":3}]})",
             "items[1].b: invalid type: integer `3`, expected a string at line 1 column 63"},
        Case{R"({"id":"x","flag":true,"items":[{"a":"1","b":"2"},{"a":"1"}]})",
             "items[1]: missing field `b` at line 1 column 58"},
        Case{R"({"id":"x","flag":true,"items":[["1","2"],["1"]]})",
             "items[1]: invalid length 1, expected struct Pair with 2 elements at line 1 column 46"},
        Case{R"({"id":"x","flag":true,"items":[["1","2","3"]]})",
             "items[0]: trailing characters at line 1 column 41"},
        Case{R"({"id":"x","flag":true,"items":[["1","2",]]})",
             "items[0]: trailing comma at line 1 column 41"},
        Case{R"({"id":"x","flag":true,"items":[5]})",
             "items[0]: invalid type: integer `5`, expected struct Pair at line 1 column 32"},
        Case{R"({"id":"x","flag":true,"items":[{"a":"1","b":"2"} {"a":"1"}]})",
             "items[1]: expected `,` or `]` at line 1 column 50"},
        Case{R"({"id":"x","flag":true,"tags":{"k":"v","k":"w"}})", "ok"},
        Case{R"({"id":"x","flag":true,"tags":{"k":5}})",
             "tags.k: invalid type: integer `5`, expected a string at line 1 column 35"},
        Case{R"({"id":"x","flag":true,"tags":null})",
             "tags: invalid type: null, expected a map at line 1 column 33"},
        Case{R"({"id":"x","flag":true,"extra":{"a":[1,]}})", "extra.a[1]: trailing comma at line 1 column 39"},
        Case{R"({"id":"x" "flag":true})", "expected `,` or `}` at line 1 column 11"},
        Case{R"({"id":"x","flag":true,})", "trailing comma at line 1 column 23"},
        Case{R"({"id":"x","flag":true,"items":[{"a":"1",}]})", "items[0].?: trailing comma at line 1 column 41"},
        Case{R"("x")", R"(invalid type: string "x", expected struct Sample at line 1 column 3)"},
        Case{R"([])", "invalid length 0, expected struct Sample with 8 elements at line 1 column 2"},
        // A missing defaulted element is skipped over; the optional one after it is not.
        Case{R"(["x"])", "invalid length 2, expected struct Sample with 8 elements at line 1 column 5"},
        Case{R"(["x",1,null,true])", "invalid length 5, expected struct Sample with 8 elements at line 1 column 17"},
        Case{R"(["x",1,null,true,[],null])", "ok"},
        Case{R"(["x",1,null])", "invalid length 3, expected struct Sample with 8 elements at line 1 column 12"},
        Case{R"(["x",1,null,true,[],null,{},null,9])", "trailing characters at line 1 column 34"},
        Case{R"(["x",1,null,"no"])", R"([3]: invalid type: string "no", expected a boolean at line 1 column 16)"},
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{R"({"id":"x","flag":true} trailing)", "ok"}));

// A refusal never hands a long value back whole: its text quotes only the
// start, cut between characters, and says how long the value was.
TEST(RecordBody, ALongStringIsQuotedByItsStartOnly) {
  struct Row {
    std::string value;   // as written in the body
    std::size_t length;  // its bytes once read
    std::string quoted;  // what the message quotes
  };
  std::string two_byte, controls;
  // 40 characters of two bytes each make 80 bytes; the message keeps the first 32 characters, 64
  // bytes.
  for (int i = 0; i < 40; ++i) two_byte += "\xC3\xA9";
  for (int i = 0; i < 20; ++i) controls += "\\u0001";
  const Row rows[] = {
      {std::string(max_described_string_bytes, 'x'), max_described_string_bytes,
       "\"" + std::string(max_described_string_bytes, 'x') + "\""},
      {std::string(70000, 'x'), 70000, "\"" + std::string(max_described_string_bytes, 'x') + "\"\u2026 (70000 bytes)"},
      {two_byte, 80, "\"" + two_byte.substr(0, 64) + "\"\u2026 (80 bytes)"},
      {controls, 20, "\"" + [] { std::string e; for (int i = 0; i < 12; ++i) e += "\\u{1}"; return e; }() +
                         "\"\u2026 (20 bytes)"},
  };
  for (const auto& row : rows) {
    std::string body = R"({"id":"x","flag":true,"port":")" + row.value + "\"}";
    // The value's opening quote is at column 30, and the error is reported at its closing quote.
    // Columns count the text as written: for the control characters 30 + 120 + 1 = 151, although
    // only 20 bytes are read.
    std::size_t column = 30 + row.value.size() + 1;
    EXPECT_EQ(body_result<Sample>(body),
              "port: invalid type: string " + row.quoted + ", expected u16 at line 1 column " + std::to_string(column))
        << row.length;
  }
}

TEST(RecordDefaults, AbsentFieldsTakeTheirDefaults) {
  auto s = read_json_body<Sample>(R"({"id":"x","flag":true})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 7);
  EXPECT_FALSE(s->level);
  EXPECT_TRUE(s->items.empty());
  EXPECT_TRUE(s->extra.is_null());
}

// An array may stop once all the elements still to come are defaulted, here tags and extra. If it
// stopped after flag, items would take its default, but ratio, element 5, would be refused
// although it is optional, hence "invalid length 5" in the table above.
TEST(RecordDefaults, ArrayFormFillsTrailingDefaults) {
  auto s = read_json_body<Sample>(R"(["x",1,null,true,[],null])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 1);
  EXPECT_TRUE(s->flag);
  EXPECT_TRUE(s->tags.empty());
}

// The refusals are those of read_json_body without the path in front. This reader also goes on to
// the end of the text, where the body reader stops after the first value.
TEST(RecordText, HasNoPathButChecksTrailingText) {
  auto bad = read_json_text<Sample>(R"({"id":"x","flag":true,"items":[{"a":1}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid type: integer `1`, expected a string at line 1 column 37");
  // The text is good JSON and only a type is wrong, hence data; malformed text and too deep
  // nesting give syntax.
  EXPECT_EQ(bad.error().kind, ErrorKind::data);
  EXPECT_EQ(read_json_text<Sample>(R"({"id":"x","flag":true} {})").error().to_string(),
            "trailing characters at line 1 column 24");
  EXPECT_TRUE(read_json_text<Sample>("{\"id\":\"x\",\"flag\":true}\r\n\t "));
  EXPECT_EQ(read_json_text<Sample>(R"(["x",1,null,true,[],null,{},null,9])").error().to_string(),
            "trailing characters at line 1 column 34");
}

TEST(RecordText, DuplicateKeyPositionSkipsWhitespaceAfterTheKey) {
  EXPECT_EQ(body_result<One>("{\"event\":\"a\",\n \"event\"  :\"b\"}"),
            "duplicate field `event` at line 2 column 10");
}

TEST(RecordText, NestingLimitCountsTheRecordAsTheFirstLevel) {
  auto nested = [](int levels) {
    // The record's own brace is the first level, so levels - 1 brackets follow. levels must be at
    // least 1, since -1 would convert to a huge string length.
    return R"({"id":"x","flag":true,"extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_json_body<Sample>(nested(127)));
  auto deep = read_json_body<Sample>(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().kind, ErrorKind::syntax);
}

TEST(RecordText, NeverReturnsAPartialRecordOnLaterFailure) {
  // port has already been read when level fails, and the caller still gets only the error.
  auto r = read_json_body<Sample>(R"({"id":"x","flag":true,"port":1,"level":"bad"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "level");
}

// ---- value trees ------------------------------------------------------------

std::string tree_result(std::string_view text) {
  // Goes in two steps, text to tree and tree to record. The prefix marks a failure of the first,
  // so it cannot be taken for one of the second.
  auto v = read_json_text<Value>(text);
  if (!v) return "parse: " + v.error().to_string();
  auto s = read_json_value<Sample>(std::move(*v));
  return s ? "ok" : s.error().to_string();
}

TEST(RecordTree, ErrorsHaveNoPositionOrPathAndKeysComeInByteOrder) {
  struct TreeCase {
    std::string text, result;
  };
  // The tree has sorted its keys, so checks follow byte order, not text or field order: flag is
  // refused before id in the third row, and id before port in the fourth. Repeated keys were
  // merged when the tree was built, so no duplicate is reported. 18446744073709551616 is 2^64, one
  // more than an unsigned integer holds, so it reaches port as a floating point number.
  for (const auto& c : {
           TreeCase{R"({"id":"x","flag":true})", "ok"},
           TreeCase{R"({"id":"x","id":"y","flag":true})", "ok"},
           TreeCase{R"({"flag":1,"id":2})", "invalid type: integer `1`, expected a boolean"},
           TreeCase{R"({"port":1.5,"id":2})", "invalid type: integer `2`, expected a string"},
           TreeCase{R"({"id":"x"})", "missing field `flag`"},
           TreeCase{R"({"id":"x","flag":true,"items":[{"b":"1"}]})", "missing field `a`"},
           TreeCase{R"({"id":"x","flag":true,"items":[["1"]]})",
                    "invalid length 1, expected struct Pair with 2 elements"},
           TreeCase{R"({"id":"x","flag":true,"items":[["1","2","3"]]})",
                    "invalid length 3, expected fewer elements in array"},
           TreeCase{R"({"id":"x","flag":true,"port":70000})", "invalid value: integer `70000`, expected u16"},
           TreeCase{R"({"id":"x","flag":true,"port":18446744073709551616})",
                    "invalid type: floating point `1.8446744073709552e+19`, expected u16"},
           TreeCase{R"(null)", "invalid type: null, expected struct Sample"},
           TreeCase{R"(["x",1,null,true])", "invalid length 5, expected struct Sample with 8 elements"},
           TreeCase{R"(["x",1,null,true,[],null])", "ok"},
       }) {
    EXPECT_EQ(tree_result(c.text), c.result) << c.text;
  }
}

TEST(RecordTree, RepeatedKeyKeepsTheLastValue) {
  auto s = read_json_value<Sample>(*read_json_text<Value>(R"({"id":"x","id":"y","flag":true})"));
  ASSERT_TRUE(s);
  // Read straight from text, the same record would be refused for its duplicate id.
  EXPECT_EQ(s->id, "y");
}

}  // namespace
}  // namespace velto::json::test
