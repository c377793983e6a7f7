/*
 * Checks the certificate metadata record in both directions: the writer's text is compared byte
 * for byte, then read back and compared with the starting record. The reader takes an object or an
 * array in field order and treats the layout as optional. Its refusals are pinned with line and
 * column, so the tests hold the messages as well as the verdicts.
 */
#include "records/cert_meta.hpp"

#include <gtest/gtest.h>

#include "read_result.hpp"

namespace velto::records {
namespace {

TEST(CertMetaFile, HasTheExactEightLineForm) {
  CertMeta meta{{"127.0.0.1", "localhost"}, 46393, 2};
  std::string text = write_cert_meta_pretty(meta);
  EXPECT_EQ(text, "{\n  \"sans\": [\n    \"127.0.0.1\",\n    \"localhost\"\n  ],\n  \"https_port\": 46393,\n"
                  "  \"layout\": 2\n}");
  EXPECT_EQ(read_cert_meta(text).value(), meta);
}

TEST(CertMetaFile, EmptyNamesAreWrittenOnTheKeyLine) {
  // The layout is left out of the initialiser and is written as 1, the same value the reader fills
  // in when the key is absent.
  CertMeta meta{{}, 1};
  EXPECT_EQ(write_cert_meta_pretty(meta), "{\n  \"sans\": [],\n  \"https_port\": 1,\n  \"layout\": 1\n}");
  EXPECT_EQ(read_cert_meta(write_cert_meta_pretty(meta)).value(), meta);
}

TEST(CertMetaFile, ReadsOrRefuses) {
  for (const auto& c : {
           // Columns count from 1 and point at the last byte read. In the 65536 case the number
           // fills columns 25 to 29, so the error says 29; a u16 ends at 65535. The repeated
           // `sans` is refused at its closing quote, column 17, before its value is read. Repeated
           // names inside the list, an empty name, unknown keys and a final newline are all
           // accepted.
           test::ReadCase{R"({"sans":["a","a",""],"https_port":443,"written_by":{"v":2}})", "ok"},
           test::ReadCase{"{\"sans\":[],\"https_port\":1}\n", "ok"},
           test::ReadCase{R"([["x"],443])", "ok"},
           test::ReadCase{R"({"sans":[],"https_port":1}{})", "trailing characters at line 1 column 27"},
           test::ReadCase{R"({"sans":[],"https_port":65536})",
                          "invalid value: integer `65536`, expected u16 at line 1 column 29"},
           test::ReadCase{R"({"sans":[],"https_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 26"},
           test::ReadCase{R"({"sans":[],"https_port":1,"layout":-2})",
                          "invalid value: integer `-2`, expected u32 at line 1 column 37"},
           test::ReadCase{R"({"sans":[],"https_port":1.5})",
                          "invalid type: floating point `1.5`, expected u16 at line 1 column 27"},
           test::ReadCase{R"({"https_port":1})", "missing field `sans` at line 1 column 16"},
           test::ReadCase{R"({"sans":[]})", "missing field `https_port` at line 1 column 11"},
           test::ReadCase{R"({"sans":[1],"https_port":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
           test::ReadCase{R"({"sans":[],"sans":[],"https_port":1})", "duplicate field `sans` at line 1 column 17"},
           test::ReadCase{R"([["x"]])", "invalid length 1, expected struct CertMeta with 3 elements at line 1 column 7"},
           test::ReadCase{R"("x")", R"(invalid type: string "x", expected struct CertMeta at line 1 column 3)"},
           test::ReadCase{"not json", "expected ident at line 1 column 2"},
       }) {
    EXPECT_EQ(test::read_result(read_cert_meta(c.input)), c.result) << c.input;
  }
}

// A file written before the layout was recorded reads as the first layout.
TEST(CertMetaFile, FileWithoutLayoutIsTheFirstLayout) {
  // Both forms may omit the layout: the object lacks the key, the array stops after two elements.
  // The last check shows that a given layout wins over the default.
  EXPECT_EQ(read_cert_meta(R"({"sans":["a"],"https_port":7})").value(), (CertMeta{{"a"}, 7, 1}));
  EXPECT_EQ(read_cert_meta(R"([["a"],7])").value(), (CertMeta{{"a"}, 7, 1}));
  EXPECT_EQ(read_cert_meta(R"({"sans":["a"],"https_port":7,"layout":2})").value(), (CertMeta{{"a"}, 7, 2}));
}

TEST(CertMetaFile, ArrayFormIsTheSameRecord) {
  // Array elements go by position while object keys may come in either order, so `https_port` is
  // put first here on purpose.
  EXPECT_EQ(read_cert_meta(R"([["a","b"],7])").value(), read_cert_meta(R"({"https_port":7,"sans":["a","b"]})").value());
}

}  // namespace
}  // namespace velto::records
