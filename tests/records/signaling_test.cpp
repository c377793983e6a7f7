/*
 * Checks the JSON that phones and receivers exchange with the relay, in both directions. Request
 * bodies go through their parsers, and the outcome is compared as "ok" or as the full error text
 * with key path and column. A candidate is held as a tree of JSON values, so it is also written
 * back to show what that tree keeps and what it normalises. The status and description writers are
 * compared with exact text, which fixes key order and the use of null.
 */
#include "records/signaling.hpp"

#include <gtest/gtest.h>

#include "read_result.hpp"

namespace velto::records {
namespace {

// The lambdas bring four parsers with different result types to one string form. The rows show
// that arrays are accepted in field order, that empty strings count as present, and that unknown
// keys are skipped.
TEST(SignalingBodies, ReadOrRefuse) {
  auto desc = [](std::string_view b) { return test::read_result(parse_web_rtc_description_body(b)); };
  auto ice = [](std::string_view b) { return test::read_result(parse_ice_candidate_body(b)); };
  auto client = [](std::string_view b) { return test::read_result(parse_phone_client_event_body(b)); };
  auto receiver = [](std::string_view b) { return test::read_result(parse_receiver_event_body(b)); };
  EXPECT_EQ(desc(R"({"type":"offer"})"), "missing field `sdp` at line 1 column 16");
  EXPECT_EQ(desc(R"({"type":"","sdp":""})"), "ok");
  EXPECT_EQ(desc(R"(["offer"])"), "invalid length 1, expected struct WebRtcDescription with 2 elements at line 1 column 9");
  EXPECT_EQ(desc(R"({"type":"a","type":"b","sdp":""})"), "duplicate field `type` at line 1 column 18");
  // The key is required although its value may be null: `{}` is refused on the next line. This
  // differs from the settings update further down, where null and an absent key mean the same.
  EXPECT_EQ(ice(R"({"candidate":null})"), "ok");
  EXPECT_EQ(ice(R"({})"), "missing field `candidate` at line 1 column 2");
  EXPECT_EQ(ice(R"([])"), "invalid length 0, expected struct IceCandidate with 1 element at line 1 column 2");
  EXPECT_EQ(ice(R"({"candidate":1,"candidate":2})"), "duplicate field `candidate` at line 1 column 26");
  // Errors inside the free-form value carry a path too. The parser stands at index 1 of `a` when
  // it meets the bracket after the comma, which is column 22.
  EXPECT_EQ(ice(R"({"candidate":{"a":[1,]}})"), "candidate.a[1]: trailing comma at line 1 column 22");
  EXPECT_EQ(client(R"(["phase","detail"])"), "ok");
  EXPECT_EQ(client(R"({"phase":"p"})"), "missing field `detail` at line 1 column 13");
  EXPECT_EQ(receiver(R"({"event":5})"), "event: invalid type: integer `5`, expected a string at line 1 column 10");
  EXPECT_EQ(receiver(R"({"event":"x","extra":[1,2,3]})"), "ok");
}

// Writing does not reproduce the text that came in. Object keys come out in byte order, so "B"
// precedes "a" and "b", and the later of two equal keys wins. `1e2` becomes `100.0`, `-0` becomes
// `-0.0`, and the escaped slash loses its backslash. Strings and integers keep their values.
TEST(IceCandidate, IsWrittenBackFromItsValueTree) {
  struct Case {
    const char* body;
    const char* written;
  };
  for (const auto& c : {
           Case{R"({"candidate":null})", R"({"candidate":null})"},
           Case{R"({"candidate":{"b":"0","a":"x","B":1}})", R"({"candidate":{"B":1,"a":"x","b":"0"}})"},
           Case{R"({"candidate":{"a":1,"a":2}})", R"({"candidate":{"a":2}})"},
           Case{R"({ "candidate" : [ 1e2 , "s\/" , -0 ] })", R"({"candidate":[100.0,"s/",-0.0]})"},
           Case{R"({"candidate":"candidate:1 1 udp 2122260223 192.168.1.2 5000 typ host"})",
                R"({"candidate":"candidate:1 1 udp 2122260223 192.168.1.2 5000 typ host"})"},
       }) {
    auto candidate = parse_ice_candidate_body(c.body);
    ASSERT_TRUE(candidate) << c.body;
    EXPECT_EQ(write_ice_candidate(*candidate), c.written);
    // A second write must give the same text, so writing may not use up or change the candidate.
    EXPECT_EQ(write_ice_candidate(*candidate), write_ice_candidate(*candidate));
  }
  EXPECT_EQ(write_ice_candidates({}), "[]");
}

TEST(DesiredCameraSettingsUpdateBody, NullReadsLikeAnAbsentKey) {
  auto empty = parse_desired_camera_settings_update_body("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DesiredCameraSettingsUpdate{});
  auto all_null = parse_desired_camera_settings_update_body(
      R"({"resolution":null,"frame_rate":null,"microphone_enabled":null,"system_audio_enabled":null,)"
      R"("background_mode":null,"background_color":null,"background_blur":null,"beauty_strength":null,)"
      R"("avatar_id":null,"max_width":null,"max_height":null})");
  ASSERT_TRUE(all_null);
  EXPECT_EQ(*all_null, DesiredCameraSettingsUpdate{});
  // 255 is the largest value `background_blur` takes; 256 is refused in the next test. `false` is
  // a given value here and must arrive as such.
  auto given = parse_desired_camera_settings_update_body(R"({"max_width":1280,"background_blur":255,"microphone_enabled":false})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->max_width, 1280u);
  EXPECT_EQ(given->background_blur, 255);
  EXPECT_EQ(given->microphone_enabled, false);
}

// The numbers lie one step outside their ranges: 256 and -1 for u8, 4294967296 (2^32) for u32. A
// repeated key is reported without a path, at the end of its second occurrence.
TEST(DesiredCameraSettingsUpdateBody, RefusesWrongForms) {
  auto update = [](std::string_view b) { return test::read_result(parse_desired_camera_settings_update_body(b)); };
  EXPECT_EQ(update(R"({"background_blur":256})"),
            "background_blur: invalid value: integer `256`, expected u8 at line 1 column 22");
  EXPECT_EQ(update(R"({"beauty_strength":-1})"),
            "beauty_strength: invalid value: integer `-1`, expected u8 at line 1 column 21");
  EXPECT_EQ(update(R"({"max_height":4294967296})"),
            "max_height: invalid value: integer `4294967296`, expected u32 at line 1 column 24");
  EXPECT_EQ(update(R"({"microphone_enabled":"true"})"),
            R"(microphone_enabled: invalid type: string "true", expected a boolean at line 1 column 28)");
  EXPECT_EQ(update(R"({"resolution":"1280x720","resolution":"640x480"})"),
            "duplicate field `resolution` at line 1 column 37");
  // As an array the update needs all 11 elements, even if each is null. Ten nulls take 40
  // characters, 9 commas and 2 brackets, which gives column 51 in the error below.
  EXPECT_EQ(update("[null,null,null,null,null,null,null,null,null,null,null]"), "ok");
  EXPECT_EQ(update("[null,null,null,null,null,null,null,null,null,null]"),
            "invalid length 10, expected struct DesiredCameraSettingsUpdate with 11 elements at line 1 column 51");
}

// Metadata, capabilities and size limits that are not set are written as null and do not
// disappear, so a reader finds the same keys in each status.
TEST(DeviceStatusWriter, WritesEveryKeyInOrder) {
  DeviceStatus status;
  status.device_id = "phone";
  status.desired_settings.microphone_enabled = true;
  status.receivers.push_back({"obs", "OBS", 100, false, false, 0, 0});
  status.last_event = "Waiting";
  EXPECT_EQ(write_device_status(status),
            R"({"device_id":"phone","phone_connected":false,"phone_metadata":null,"phone_capabilities":null,)"
            R"("desired_settings":{"resolution":"","frame_rate":"","microphone_enabled":true,"system_audio_enabled":false,)"
            R"("background_mode":"","background_color":"","background_blur":0,"beauty_strength":0,"avatar_id":"",)"
            R"("max_width":null,"max_height":null},"receivers":[{"id":"obs","label":"OBS","priority":100,"has_offer":false,)"
            R"("has_answer":false,"phone_ice_count":0,"receiver_ice_count":0}],"last_event":"Waiting"})");
  status.receivers.clear();
  status.desired_settings.max_width = 1920;
  status.desired_settings.max_height = 1080;
  // The second pass covers the other forms: size limits written as numbers, and an empty receiver
  // list written as `[]`.
  std::string out = write_device_status(status);
  EXPECT_NE(out.find(R"("max_width":1920,"max_height":1080})"), std::string::npos);
  EXPECT_NE(out.find(R"("receivers":[])"), std::string::npos);
}

TEST(DescriptionWriter, AbsentIsNull) {
  EXPECT_EQ(write_web_rtc_description(std::nullopt), "null");
  // The expected text is a raw string: it holds a backslash followed by a letter, so the line
  // break in the SDP must come out escaped.
  EXPECT_EQ(write_web_rtc_description(WebRtcDescription{"answer", "v=0\r\n"}), R"({"type":"answer","sdp":"v=0\r\n"})");
  EXPECT_EQ(write_receiver_summaries({}), "[]");
}

}  // namespace
}  // namespace velto::records
