/*
 * Checks the two reports a phone sends, its stream metadata and its capabilities, by parsing a
 * body and writing the record back out. Optional values may be missing on input but are written as
 * keys with null or false, and unknown keys are dropped on the way. The refusal tables mostly
 * compare just the start of the message, so they pin the path and the reason but leave out the
 * position.
 */
#include "records/phone_reports.hpp"

#include <gtest/gtest.h>

#include "read_result.hpp"

namespace velto::records {
namespace {

// Holds the required keys without braces, so that the helper below can append more keys before
// closing the object.
constexpr const char* six_strings =
    R"("camera_label":"Back","camera_mode":"environment","device_id":"","requested_resolution":"auto",)"
    R"("actual_aspect_ratio":"16:9","orientation":"portrait")";

// The extra text must begin with a comma, since it directly follows the last required pair.
std::string metadata(std::string_view extra = "") { return "{" + std::string(six_strings) + std::string(extra) + "}"; }

// Missing numbers come out as null and missing switches as false; an empty `device_id` counts as
// present.
TEST(PhoneMetadataBody, RequiredStringsAloneAreEnough) {
  auto m = parse_phone_metadata_body(metadata());
  ASSERT_TRUE(m);
  EXPECT_EQ(write_phone_metadata(*m),
            R"({"camera_label":"Back","camera_mode":"environment","device_id":"","requested_resolution":"auto",)"
            R"("actual_width":null,"actual_height":null,"actual_aspect_ratio":"16:9","frame_rate":null,)"
            R"("orientation":"portrait","microphone_enabled":false,"system_audio_enabled":false,"system_audio_available":false})");
}

// The integer 30 is read into a float field and written as 30.0, while 4294967295, the largest
// u32, stays an integer. The unknown `zoom` appears twice without a duplicate error.
TEST(PhoneMetadataBody, FloatsComeBackByTheFloatRuleAndExtraKeysVanish) {
  auto m = parse_phone_metadata_body(metadata(R"(,"frame_rate":30,"actual_width":4294967295,"zoom":2,"zoom":3)"));
  ASSERT_TRUE(m);
  std::string out = write_phone_metadata(*m);
  EXPECT_NE(out.find(R"("frame_rate":30.0)"), std::string::npos);
  EXPECT_NE(out.find(R"("actual_width":4294967295)"), std::string::npos);
  EXPECT_EQ(out.find("zoom"), std::string::npos);
  m = parse_phone_metadata_body(metadata(R"(,"frame_rate":29.97)"));
  // The comma after 29.97 proves that no further digits follow.
  EXPECT_NE(write_phone_metadata(*m).find(R"("frame_rate":29.97,)"), std::string::npos);
}

TEST(PhoneMetadataBody, RefusesWrongForms) {
  for (const auto& c : {
           // Integer fields refuse anything written with a decimal point, even 640.0, and
           // 4294967296 is one past the u32 range. Null is fine for a width but not for a switch.
           // A second `actual_width` is a duplicate even though the first was null, so seeing a
           // key is tracked apart from its value. In array form the nine elements up to
           // `orientation` are enough, because the three switches after it have defaults; eight
           // elements leave `orientation` without a value.
           test::ReadCase{"{}", "missing field `camera_label` at line 1 column 2"},
           test::ReadCase{metadata(R"(,"actual_width":-1)"), "actual_width: invalid value: integer `-1`, expected u32"},
           test::ReadCase{metadata(R"(,"actual_width":1.5)"), "actual_width: invalid type: floating point `1.5`, expected u32"},
           test::ReadCase{metadata(R"(,"actual_width":640.0)"), "actual_width: invalid type: floating point `640.0`, expected u32"},
           test::ReadCase{metadata(R"(,"actual_width":4294967296)"),
                          "actual_width: invalid value: integer `4294967296`, expected u32"},
           test::ReadCase{metadata(R"(,"actual_width":"640")"), R"(actual_width: invalid type: string "640", expected u32)"},
           test::ReadCase{metadata(R"(,"actual_width":null)"), "ok"},
           test::ReadCase{metadata(R"(,"actual_width":null,"actual_width":1)"), "duplicate field `actual_width`"},
           test::ReadCase{metadata(R"(,"microphone_enabled":null)"),
                          "microphone_enabled: invalid type: null, expected a boolean"},
           test::ReadCase{R"({"Camera_label":"x","camera_mode":"","device_id":"","requested_resolution":"",)"
                          R"("actual_aspect_ratio":"","orientation":""})",
                          "missing field `camera_label`"},
           test::ReadCase{R"(["a","b","c","d",1,2,"e",30,"f"])", "ok"},
           test::ReadCase{R"(["a","b","c","d",1,2,"e",30])", "invalid length 8, expected struct PhoneMetadata with 12 elements"},
       }) {
    std::string result = test::read_result(parse_phone_metadata_body(c.input));
    // Success needs full equality, whereas a refusal is matched by its start because the position
    // follows the expected text.
    if (c.result == "ok") {
      EXPECT_EQ(result, "ok") << c.input;
    } else {
      EXPECT_TRUE(result.starts_with(c.result)) << c.input << "\n  gave " << result;
    }
  }
}

// The unknown `note` key is there to show that nested records drop extra keys as well.
constexpr const char* probe = R"({"requested":"1280x720","success":true,"actual_width":1280,"actual_height":720,)"
                              R"("actual_fps":30,"actual_aspect_ratio":"16:9","error":"","note":"x"})";

// An empty `ranges` object is written as eight null limits, but an absent one is written as a
// single null. A reader of the output can thus tell no limits from no ranges at all.
TEST(PhoneCapabilitiesBody, WritesEveryKeyOfEveryNestedRecord) {
  std::string body = R"({"cameras":[{"device_id":"d1","label":"Camera 1","kind":"videoinput"}],"active_device_id":"d1",)"
                     R"("active_label":"Camera 1","ranges":{},"resolution_results":[)" +
                     std::string(probe) + "]}";
  auto caps = parse_phone_capabilities_body(body);
  ASSERT_TRUE(caps) << caps.error().to_string();
  EXPECT_EQ(write_phone_capabilities(*caps),
            R"({"cameras":[{"device_id":"d1","label":"Camera 1","kind":"videoinput"}],"active_device_id":"d1",)"
            R"("active_label":"Camera 1","ranges":{"width_min":null,"width_max":null,"height_min":null,"height_max":null,)"
            R"("frame_rate_min":null,"frame_rate_max":null,"zoom_min":null,"zoom_max":null},"resolution_results":[)"
            R"({"requested":"1280x720","success":true,"actual_width":1280,"actual_height":720,"actual_fps":30.0,)"
            R"("actual_aspect_ratio":"16:9","error":""}]})");

  // Omits `ranges` alone; the two lists are required and are given empty.
  auto empty = parse_phone_capabilities_body(
      R"({"cameras":[],"active_device_id":"","active_label":"","resolution_results":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(write_phone_capabilities(*empty),
            R"({"cameras":[],"active_device_id":"","active_label":"","ranges":null,"resolution_results":[]})");
}

TEST(PhoneCapabilitiesBody, RefusalsNameTheFailingElement) {
  for (const auto& c : {
           // The path before the colon counts elements from 0 and joins nested keys with dots. The
           // first camera here is complete and the second lacks `kind`, hence `cameras[1]`. The
           // array with four elements is refused because the results, its fifth element, have no
           // default.
           test::ReadCase{R"({"cameras":[{"device_id":"a","label":"","kind":""},{"device_id":"b","label":""}],)"
                          R"("active_device_id":"","active_label":"","resolution_results":[]})",
                          "cameras[1]: missing field `kind`"},
           test::ReadCase{R"({"cameras":[],"active_device_id":"","active_label":"","resolution_results":[{"requested":"x"}]})",
                          "resolution_results[0]: missing field `success`"},
           test::ReadCase{R"({"cameras":[],"active_device_id":"","active_label":"","ranges":{"zoom_max":"2"},"resolution_results":[]})",
                          R"(ranges.zoom_max: invalid type: string "2", expected f64)"},
           test::ReadCase{R"([[],"","",null])", "invalid length 4, expected struct PhoneCapabilities with 5 elements"},
           test::ReadCase{R"({"cameras":[5],"active_device_id":"","active_label":"","resolution_results":[]})",
                          "cameras[0]: invalid type: integer `5`, expected struct CameraDeviceInfo"},
       }) {
    std::string result = test::read_result(parse_phone_capabilities_body(c.input));
    EXPECT_TRUE(result.starts_with(c.result)) << c.input << "\n  gave " << result;
  }
}

}  // namespace
}  // namespace velto::records
