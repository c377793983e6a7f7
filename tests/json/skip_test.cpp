// Values under keys a record does not have are checked for syntax only,
// without a depth limit and without recursion.
#include <gtest/gtest.h>

#include "json/record.hpp"

namespace velto::json::test {

struct Only {
  std::string id;
};

}  // namespace velto::json::test

template <>
struct velto::json::RecordTraits<velto::json::test::Only> {
  static constexpr std::string_view name = "Only";
  // With one known field, any other key in the texts below goes through the skipping code.
  static constexpr auto fields = std::tuple{required_field("id", &test::Only::id)};
};

namespace velto::json::test {
namespace {

std::string body(std::string_view text) {
  auto r = read_json_body<Only>(text);
  return r ? "ok" : r.error().to_string();
}

TEST(SkipUnknown, TwoMebibytesOfOpenBracketsDoNotOverflowTheStack) {
  // A recursive reader would need a stack frame for each bracket. Here the text just runs out, and
  // the column is that of its last byte.
  std::string deep = R"({"id":"x","other":)" + std::string(2 * 1024 * 1024, '[');
  EXPECT_EQ(body(deep), "other: EOF while parsing a list at line 1 column " +
                            std::to_string(deep.size()));
  // About a million levels, far past the 127 allowed for a value that is kept.
  std::string balanced = R"({"id":"x","other":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  EXPECT_EQ(body(balanced), "ok");
  // The unknown key comes first, so after 100000 closing braces the reader must be back in the
  // record to find id.
  std::string objects = R"({"other":)";
  for (int i = 0; i < 100000; ++i) objects += R"({"k":)";
  objects += "1" + std::string(100000, '}') + R"(,"id":"x"})";
  EXPECT_EQ(body(objects), "ok");
}

TEST(SkipUnknown, ChecksSyntaxOnly) {
  struct Case {
    std::string text, result;
  };
  // Messages differ from those for a kept value: [1,] gives "expected value" here and "trailing
  // comma" there. The path stops at x, however deep the fault lies. Rows without id still report
  // the syntax error, since it is met before the record ends.
  for (const auto& c : {
           Case{"{\"x\":\"\\uDC00\xff\",\"id\":\"a\"}", "ok"},  // no surrogate or UTF-8 checks
           Case{R"({"x":"\q","id":"a"})", "x: invalid escape at line 1 column 8"},
           Case{R"({"x":"\u00zz","id":"a"})", "x: invalid escape at line 1 column 11"},
           Case{"{\"x\":\"a\tb\",\"id\":\"a\"}",
                "x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
           Case{R"({"x":[1,],"id":"a"})", "x: expected value at line 1 column 9"},
           Case{R"({"x":{"a":1,},"id":"a"})", "x: key must be a string at line 1 column 13"},
           Case{R"({"x":{"a" 1},"id":"a"})", "x: expected `:` at line 1 column 11"},
           Case{R"({"x":[1 2],"id":"a"})", "x: expected `,` or `]` at line 1 column 9"},
           Case{R"({"x":{]})", "x: key must be a string at line 1 column 7"},
           Case{R"({"x":01})", "x: invalid number at line 1 column 7"},
           Case{R"({"x":-})", "x: invalid number at line 1 column 7"},
           Case{R"({"x":1.})", "x: invalid number at line 1 column 8"},
           Case{R"({"x":1e5,"y":[true,false,null,-1.5E+3,{}],"id":"a"})", "ok"},
           Case{R"({"x":nul})", "x: expected ident at line 1 column 9"},
       }) {
    EXPECT_EQ(body(c.text), c.result) << c.text;
  }
}

}  // namespace
}  // namespace velto::json::test
