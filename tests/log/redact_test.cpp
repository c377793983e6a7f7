/*
 * Runs redact_keys over a table of texts and checks both its return value, whether a key parameter
 * was found, and the text it writes out.
 */
#include "log/redact.hpp"

#include <gtest/gtest.h>

namespace velto::log {
namespace {

TEST(RedactKeys, ReplacesTheValueOfEveryKeyParameterInAnyText) {
  // Names match whole, in exact case and after percent-decoding: k%65y is key because %65 is e,
  // while keys, monkey and Key stay. An encoded equals sign, as in key%3Dx, does not end a name.
  struct Case {
    const char* text;
    const char* logged;  // nullptr: left as it is
  } cases[] = {
      {"http://10.0.0.2:46392/obs/cam1/camera?key=SECRET", "http://10.0.0.2:46392/obs/cam1/camera?key=[redacted]"},
      {"page loaded (viewer-1): http://h/v?lang=ja&key=SECRET&embed=1",
       "page loaded (viewer-1): http://h/v?lang=ja&key=[redacted]&embed=1"},
      {"/v?key=A&key=B#frag", "/v?key=[redacted]&key=[redacted]#frag"},
      {"/v?k%65y=SECRET", "/v?k%65y=[redacted]"},
      {"/v?%6B%65%79=SECRET", "/v?%6B%65%79=[redacted]"},
      {"key=SECRET", "key=[redacted]"},
      {"key=", "key=[redacted]"},
      {"key==SE=CRET x", "key=[redacted] x"},              // the value runs to white space
      {"\"url\":\"/v?key=SECRET\"", "\"url\":\"/v?key=[redacted]\""},  // or to a quote
      {"a key=S\nb key=T", "a key=[redacted]\nb key=[redacted]"},
      {"/v?keys=x&monkey=x&Key=x&key+=x&xkey=x", nullptr},
      {"/v?a=key%3Dx", nullptr},
      {"key", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // The marker shows that out is left unwritten when nothing is found, so a caller must then use
    // the original text.
    std::string out = "untouched";
    bool found = redact_keys(c.text, out);
    EXPECT_EQ(found, c.logged != nullptr) << c.text;
    EXPECT_EQ(out, c.logged ? c.logged : "untouched") << c.text;
  }
}

}  // namespace
}  // namespace velto::log
