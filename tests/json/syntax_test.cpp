// Well-formedness, error texts and positions of the text reader.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/record.hpp"

namespace velto::json {
namespace {

// Reads into a Value, so only the rules of JSON itself can refuse a text, not the fields of a
// record.
std::string read_error(std::string_view text) {
  auto v = read_json_text<Value>(text);
  return v ? "ok" : v.error().to_string();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

class SyntaxErrors : public testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, ReportMessageAndPosition) {
  EXPECT_EQ(read_error(GetParam().text), GetParam().error) << GetParam().text;
}

// Columns count bytes from 1 on each line. When the text runs out, the column is that of the last
// byte, so "[1," gives 3 and an empty text 0. A word cut short counts as running out, "tru", but
// one with a wrong letter does not, "trux". Bad UTF-8 is noticed when the string closes: the byte
// FF at column 2 is reported at 3, the closing quote. A number too large is reported at its last
// digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, SyntaxErrors,
    testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"{}\n", "ok"},
        SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"{}{}", "trailing characters at line 1 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trux", "expected ident at line 1 column 4"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"True", "expected value at line 1 column 1"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{".5", "expected value at line 1 column 1"},
        SyntaxCase{"}", "expected value at line 1 column 1"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.x", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"-1.5e99999999999999999999", "number out of range at line 1 column 25"},
        SyntaxCase{"1e-400", "ok"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"a\tb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"{\n  \"a\": [1,\n   x]}", "expected value at line 3 column 4"},
        SyntaxCase{std::string(127, '[') + std::string(127, ']'), "ok"},
        SyntaxCase{std::string(128, '[') + std::string(128, ']'),
                   "recursion limit exceeded at line 1 column 128"}));

TEST(ValueTree, HoldsNumbersByKind) {
  struct Case {
    std::string text;
    Value::Kind kind;
  };
  // The kind depends on how a number is written and whether it fits. 18446744073709551615 is 2^64
  // - 1, the largest unsigned value, and -9223372036854775808 is -2^63, the lowest signed one; one
  // step beyond either, the number is held as floating. A point or an exponent does the same even
  // for whole values.
  for (const auto& c : {Case{"0", Value::Kind::unsigned_integer},
                        Case{"18446744073709551615", Value::Kind::unsigned_integer},
                        Case{"18446744073709551616", Value::Kind::floating},
                        Case{"-1", Value::Kind::negative_integer},
                        Case{"-9223372036854775808", Value::Kind::negative_integer},
                        Case{"-9223372036854775809", Value::Kind::floating},
                        Case{"-0", Value::Kind::floating}, Case{"1.0", Value::Kind::floating},
                        Case{"1e2", Value::Kind::floating}}) {
    auto v = read_json_text<Value>(c.text);
    // Ends the test on a failed read, because the next line dereferences v.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(read_json_text<Value>("-9223372036854775808")->as_negative(), INT64_MIN);
  // An integer has no minus zero, so -0 is held as a double. Comparing with == would not show the
  // sign, since -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(read_json_text<Value>("-0")->as_double()));
  EXPECT_EQ(read_json_text<Value>("0.1")->as_double(), 0.1);
  // Too small for a double, so it becomes zero instead of an error. The comparison holds for
  // either sign of zero.
  EXPECT_EQ(read_json_text<Value>("-1e-400")->as_double(), 0.0);
}

TEST(ValueTree, ResolvesEscapesAndSurrogatePairs) {
  auto v = read_json_text<Value>(R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ValueTree, ObjectKeepsLastOfRepeatedKeyAndSortsKeys) {
  auto v = read_json_text<Value>(R"({"b":"0","a":"x","B":1,"a":2})");
  ASSERT_TRUE(v);
  // B is byte 0x42 and a is 0x61, so capitals sort first. The later 2 replaces "x" although its
  // type differs.
  EXPECT_EQ(write_json_compact(*v), R"({"B":1,"a":2,"b":"0"})");
}

TEST(ReadJsonBody, StopsAfterTheFirstValue) {
  // What follows the first value is not even checked for syntax, so the stray bracket goes
  // unnoticed.
  EXPECT_TRUE(read_json_body<Value>("{} trailing garbage ]"));
  EXPECT_EQ(read_json_text<Value>("{} trailing garbage ]").error().to_string(),
            "trailing characters at line 1 column 4");
}

TEST(ReadJsonText, EveryErrorIsSyntaxKind) {
  auto v = read_json_text<Value>("[1,]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::syntax);
}

}  // namespace
}  // namespace velto::json
