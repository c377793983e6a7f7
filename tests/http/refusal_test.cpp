/*
 * Checks which content types count as JSON, and the status and text of the refusals for a body
 * that cannot be used. The errors passed to body_refusal come from the parsers themselves, so a
 * change in a parser's message or position shows here too. A wrong type is 415, a body too large
 * 413, broken syntax 400, and valid JSON of the wrong shape 422.
 */
#include "http/refusal.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "records/read_result.hpp"
#include "records/admin_forms.hpp"

namespace velto::http {
namespace {

TEST(JsonContentType, AcceptsJsonAndJsonSuffixesInAnyCase) {
  struct Case {
    std::string value;
    bool json;
  };
  // The subtype is json or ends in +json, so jsonx and json+x fail. Spaces and tabs may surround
  // the semicolon, but a parameter needs a value, and a control or non-ASCII byte spoils the whole
  // field even when the type itself is right.
  for (const auto& c : {
           Case{"application/json", true},
           Case{"application/json; charset=utf-8", true},
           Case{"APPLICATION/JSON;charset=\"utf-8\"", true},
           Case{"application/vnd.api+json", true},
           Case{"application/problem+JSON ; a=b", true},
           Case{"application/json\t;\tcharset=utf-8", true},
           Case{"text/json", false},
           Case{"application/jsonx", false},
           Case{"application/json+x", false},
           Case{"application/", false},
           Case{"application", false},
           Case{"", false},
           Case{"application/json; charset", false},
           Case{"application/json\x01", false},
           Case{"application/json; x=\xC3\xA9", false},
       }) {
    EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
  }
}

TEST(BodyRefusals, HaveTheirStatusAndText) {
  EXPECT_EQ(check_json_content_type(std::nullopt),
            (Refusal{415, "Expected request with `Content-Type: application/json`", "MissingJsonContentType"}));
  EXPECT_EQ(check_json_content_type("text/plain")->status, 415);
  EXPECT_FALSE(check_json_content_type("application/json"));
  EXPECT_EQ(body_too_large(), (Refusal{413, "Failed to buffer the request body: length limit exceeded", "LengthLimitError"}));
  EXPECT_EQ(body_unreadable("connection reset").body, "Failed to buffer the request body: connection reset");

  // Column 0, since an empty body has no first character to point at.
  EXPECT_EQ(body_refusal(records::parse_password_request_body("").error()),
            (Refusal{400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0",
                     "JsonSyntaxError"}));
  // Column 2 is the closing brace, where the object ends without the field.
  EXPECT_EQ(body_refusal(records::parse_password_request_body("{}").error()),
            (Refusal{422,
                     "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 2",
                     "JsonDataError"}));
  // Too deep is a syntax fault: 400.
  EXPECT_EQ(body_refusal(json::parse_json_body(std::string(200, '[')).error()).status, 400);
}

}  // namespace
}  // namespace velto::http
