/*
 * Pins how query strings become records: pairs are split on ampersands, names and values are
 * form-decoded, known names are matched exactly, and a known name given twice is an error. Faults
 * come back as values, which the last test turns into the HTTP refusal sent to the client.
 */
#include "records/page_query.hpp"

#include <gtest/gtest.h>

#include "http/refusal.hpp"

namespace velto::records {
namespace {

using http::Refusal;
using http::query_refusal;

std::string qr(std::string_view query) {
  auto q = read_qr_query(query);
  return q ? "value=" + q->value : "error: " + q.error().to_string();
}

TEST(QrQuery, DecodesFormUrlencodedValues) {
  struct Case {
    std::string query, result;
  };
  // A pair splits at its first equals sign, so `a=b` survives as a value, and names are decoded
  // before matching, so `%76alue` is `value`. Broken percent escapes stay as typed. Bytes that are
  // not UTF-8 become U+FFFD, and the cut-off sequence `%E3%81` gives one such mark, not two. A
  // plus turns into a space while `%2B` stays a plus, so the plus must be replaced before percent
  // decoding.
  for (const auto& c : {
           Case{"", "error: missing field `value`"},
           Case{"other=1", "error: missing field `value`"},
           Case{"value=", "value="},
           Case{"value", "value="},
           Case{"value=a=b", "value=a=b"},
           Case{"value=x&value=x", "error: duplicate field `value`"},
           Case{"value=%E3%81%82", "value=\xE3\x81\x82"},
           Case{"value=%FF", "value=\xEF\xBF\xBD"},
           Case{"value=%E3%81", "value=\xEF\xBF\xBD"},
           Case{"value=100%", "value=100%"},
           Case{"value=%zz", "value=%zz"},
           Case{"value=%4", "value=%4"},
           Case{"value=a+b%2Bc", "value=a b+c"},
           Case{"%76alue=v", "value=v"},
           Case{"Value=v", "error: missing field `value`"},
           Case{"&&value=https%3A%2F%2F192.168.1.5%3A46393%2Fcam&", "value=https://192.168.1.5:46393/cam"},
       }) {
    EXPECT_EQ(qr(c.query), c.result) << c.query;
  }
}

TEST(PageQuery, FieldsArePresentWhenNamedAbsentOtherwise) {
  auto q = read_page_query("lang=ja&&embed=1&");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (PageQuery{"ja", "1", std::nullopt, std::nullopt}));
  // A bare name and a name with nothing after the equals sign both give an empty string, which
  // differs from an absent field.
  q = read_page_query("lang&receiver=");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (PageQuery{"", std::nullopt, "", std::nullopt}));
  EXPECT_EQ(read_page_query("LANG=ja").value(), PageQuery{});
  EXPECT_EQ(read_page_query("%6Cang=ja").value().lang, "ja");
  EXPECT_EQ(read_page_query("").value(), PageQuery{});
  // Only known names are checked for repeats, so `x` may appear twice.
  EXPECT_EQ(read_page_query("x=1&x=2&source=screen").value().source, "screen");
}

TEST(PageQuery, ARepeatedKnownNameIsRefusedBeforeTheHandler) {
  auto q = read_page_query("lang=ja&lang=en");
  ASSERT_FALSE(q);
  EXPECT_EQ(query_refusal(q.error()),
            (Refusal{400, "Failed to deserialize query string: duplicate field `lang`", "FailedToDeserializeQueryString"}));
  EXPECT_EQ(query_refusal(read_qr_query("").error()).body, "Failed to deserialize query string: missing field `value`");
}

}  // namespace
}  // namespace velto::records
