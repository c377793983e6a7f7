/*
 * Checks the exact text that JSON values and records are written as: number layout, escapes,
 * indentation, and what cannot be written. Values go through the compact and pretty writers; a
 * path goes through a small record and try_write_json, which can return an error instead of text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/float_format.hpp"
#include "json/record.hpp"

namespace velto::json {
namespace {

TEST(FloatFormat, ShortestDigitsLaidOutByDecimalExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // The size of a number picks the layout: 1e15 is still written out and 1e16 is not, 0.00001 is
  // and 1e-6 is not. Whole numbers written out end in ".0", so they read back as floating.
  for (const auto& c : {
           Case{30, "30.0"}, Case{0.1, "0.1"}, Case{0.5, "0.5"}, Case{12.25, "12.25"}, Case{29.97, "29.97"},
           Case{1e15, "1000000000000000.0"}, Case{123456789012345.6, "123456789012345.6"},
           Case{1e16, "1e+16"}, Case{1e21, "1e+21"}, Case{1.5e-7, "1.5e-7"}, Case{0.00001, "0.00001"},
           Case{0.000012, "0.000012"}, Case{1e-6, "1e-6"}, Case{18446744073709551616.0, "1.8446744073709552e+19"},
           Case{0.0, "0.0"}, Case{-0.0, "-0.0"}, Case{-2.5, "-2.5"}, Case{5e-324, "5e-324"},
           Case{1.7976931348623157e308, "1.7976931348623157e+308"}, Case{100, "100.0"},
       }) {
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  }
}

TEST(Writer, NonFiniteFloatsAreNull) {
  EXPECT_EQ(write_json_compact(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(write_json_compact(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(Writer, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  std::string text = "q\"b\\n\nc\x01 \x1F/\x7F\xC3\xA9\b\f\r\t";
  // Control bytes with a short escape use it and the others take four hex digits. The literal is
  // in three parts because inside a raw string \x7F would stay four characters.
  const char* expected = R"("q\"b\\n\nc\u0001 \u001f/)" "\x7F\xC3\xA9" R"(\b\f\r\t")";
  EXPECT_EQ(write_json_compact(Value(text)), expected);
  EXPECT_EQ(write_json_pretty(Value(text)), expected);
}

TEST(Writer, PrettyLayoutIndentsTwoSpacesAndEndsWithTheBracket) {
  Value v = *read_json_text<Value>(R"({"a":[],"b":{},"c":[1,{"d":null}],"e":"x"})");
  EXPECT_EQ(write_json_pretty(v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"x\"\n"
            "}");
  EXPECT_EQ(write_json_compact(v), R"({"a":[],"b":{},"c":[1,{"d":null}],"e":"x"})");
  EXPECT_EQ(write_json_pretty(Value::object({})), "{}");
  EXPECT_EQ(write_json_pretty(Value(Value::Array{})), "[]");
}

TEST(Writer, ValueTreeNumbersComeBackAsRead) {
  Value v = *read_json_text<Value>(R"([1,-2,1e2,0.5,-0,18446744073709551615])");
  // Numbers are kept by value, not by spelling: 1e2 comes back as 100.0, while -0 keeps its sign.
  EXPECT_EQ(write_json_compact(v), "[1,-2,100.0,0.5,-0.0,18446744073709551615]");
}

struct WithPath {
  std::optional<std::filesystem::path> file;
};

}  // namespace
}  // namespace velto::json

// WithPath is in an unnamed namespace, whose members can be named through the enclosing
// velto::json within this source file.
template <>
struct velto::json::RecordTraits<velto::json::WithPath> {
  static constexpr std::string_view name = "WithPath";
  static constexpr auto fields = std::tuple{optional_field("file", &WithPath::file)};
};

namespace velto::json {
namespace {

TEST(Writer, APathThatIsNotUtf8CannotBeWritten) {
  EXPECT_EQ(try_write_json(WithPath{std::filesystem::path("C:\\a\\b.json")}, Style::compact).value(),
            R"({"file":"C:\\a\\b.json"})");
  // The byte FF occurs nowhere in UTF-8, so the caller gets an error, not an altered path.
  auto bad = try_write_json(WithPath{std::filesystem::path("/tmp/\xFF.json")}, Style::pretty);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
  // An empty optional field is written as null, not left out.
  EXPECT_EQ(try_write_json(WithPath{}, Style::compact).value(), R"({"file":null})");
}

}  // namespace
}  // namespace velto::json
