/*
 * Covers the choice between the current and the legacy profile layout and the reading of legacy
 * documents. Text is parsed to a tree, the tree is tested for its layout, and one reader then
 * turns it into a record or an error. Because the readers work on the tree and not on the text,
 * their messages carry no line or column. The prefix that the helper adds shows which reader ran,
 * so a case fails if the right message comes from the wrong reader.
 */
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "read_result.hpp"
#include "records/profiles.hpp"

namespace velto::records {
namespace {

// The layout test picks the reader; the chosen reader's outcome is final.
std::string decode(std::string_view text) {
  // A parse failure returns early, since there is no tree to test for a layout.
  auto tree = json::parse_json_text(text);
  if (!tree) return "parse: " + tree.error().to_string();
  if (is_current_profile_layout(*tree)) return "current: " + test::read_result(read_profile_document_value(*tree));
  return "legacy: " + test::read_result(read_legacy_document_value(*tree));
}

// The empty `cameras` array is enough to mark a document as current when this profile comes first.
constexpr const char* profile = R"({"id":"p","name":"P","selected_camera_id":"c","cameras":[]})";

TEST(ProfileLayout, OnlyTheFirstProfileDecides) {
  std::string p = profile;
  // The presence of the `cameras` key in the first profile decides, whatever its value: null still
  // selects the current reader, which then refuses it. An empty profile list, a missing list, an
  // array document or a scalar goes to the legacy reader. Swapping the same two profiles therefore
  // changes both the reader and the error. Near the end, a selected id that matches no profile
  // still reads as ok, so the reader does not check that link.
  for (const auto& c : {
           test::ReadCase{"{}", "legacy: missing field `selected_profile_id`"},
           test::ReadCase{R"({"selected_profile_id":"a"})", "legacy: missing field `profiles`"},
           test::ReadCase{R"({"version":1,"selected_profile_id":"a","profiles":[]})", "legacy: ok"},
           test::ReadCase{R"({"version":1,"selected_profile_id":"a","profiles":[)" + p + "]}", "current: ok"},
           test::ReadCase{R"({"version":1,"selected_profile_id":"a","profiles":[{"cameras":null}]})",
                          "current: invalid type: null, expected a sequence"},
           test::ReadCase{R"({"version":1,"selected_profile_id":"a","profiles":[)" + p +
                              R"(,{"id":"q","name":"Q","selected_camera_id":"c"}]})",
                          "current: missing field `cameras`"},
           test::ReadCase{R"({"version":1,"selected_profile_id":"a","profiles":[{"id":"q","name":"Q","selected_camera_id":"c"},)" +
                              p + "]}",
                          "legacy: missing field `resolution`"},
           test::ReadCase{R"({"profiles":["x"]})", "legacy: invalid type: string \"x\", expected struct LegacyCamera"},
           test::ReadCase{R"([1,"default",[]])", "legacy: invalid type: integer `1`, expected a string"},
           test::ReadCase{"null", "legacy: invalid type: null, expected struct LegacyDocument"},
           test::ReadCase{R"("x")", "legacy: invalid type: string \"x\", expected struct LegacyDocument"},
           test::ReadCase{"5", "legacy: invalid type: integer `5`, expected struct LegacyDocument"},
           test::ReadCase{R"({"selected_profile_id":"a","profiles":[{"id":"c","name":"","resolution":"","rotate":90,"mirror":"","fit":""}]})",
                          "legacy: invalid type: integer `90`, expected a string"},
           test::ReadCase{R"({"selected_profile_id":null,"profiles":[]})", "legacy: invalid type: null, expected a string"},
           test::ReadCase{R"(["a"])", "legacy: invalid length 1, expected struct LegacyDocument with 2 elements"},
           test::ReadCase{R"(["a",[["1","2","3","4","5"]]])",
                          "legacy: invalid length 5, expected struct LegacyCamera with 6 elements"},
           test::ReadCase{R"(["a",[["1","2","3","4","5","6","7"]]])",
                          "legacy: invalid length 7, expected fewer elements in array"},
           test::ReadCase{R"({"selected_profile_id":"missing","profiles":[["1","2","3","4","5","6"]]})", "legacy: ok"},
       }) {
    EXPECT_EQ(decode(c.input), c.result) << c.input;
  }
}

TEST(LegacyDocumentValue, KeysAreReadInByteOrder) {
  // "fit" sorts first, so its fault is the one reported.
  auto tree = json::parse_json_text(
      R"({"selected_profile_id":"a","profiles":[{"rotate":1,"id":2,"fit":3,"name":"","resolution":"","mirror":""}]})");
  // Values 1, 2 and 3 are all wrong and stand in that order in the text, yet 3 is reported. Text
  // order has no say once the tree is built.
  EXPECT_EQ(test::read_result(read_legacy_document_value(*tree)), "invalid type: integer `3`, expected a string");
}

TEST(LegacyDocumentValue, KeepsEntriesInFileOrder) {
  // One entry is an array in field order and the other an object with shuffled keys, so both forms
  // are checked within one list.
  auto tree = json::parse_json_text(
      R"({"profiles":[["b","B","","0","none","contain"],{"fit":"cover","id":"a","mirror":"h","name":"A","resolution":"640x480","rotate":"90"}],"selected_profile_id":"a"})");
  auto doc = read_legacy_document_value(*tree);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->selected_profile_id, "a");
  // Must be fatal, because the next lines index both entries.
  ASSERT_EQ(doc->profiles.size(), 2u);
  EXPECT_EQ(doc->profiles[0], (LegacyCamera{"b", "B", "", "0", "none", "contain"}));
  EXPECT_EQ(doc->profiles[1], (LegacyCamera{"a", "A", "640x480", "90", "h", "cover"}));
}

}  // namespace
}  // namespace velto::records
