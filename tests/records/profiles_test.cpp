/*
 * Covers the current profile format at its three levels: camera, camera set and whole document.
 * Request bodies for the first two are read straight from text, so errors carry a position and
 * repeated known keys are refused. A whole document is parsed to a tree first, so its errors have
 * no position, repeated keys keep the last value and faults surface in key byte order. The writers
 * are checked against exact text and by reading their output back into an equal record.
 */
#include "records/profiles.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "read_result.hpp"
#include "http/refusal.hpp"

namespace velto::records {
namespace {

using http::Refusal;
using http::body_refusal;

using test::read_result;

// The prefix separates a JSON syntax error from a refusal by the record reader. The tree is moved
// because nothing needs it afterwards.
std::string document_result(std::string_view text) {
  auto tree = json::parse_json_text(text);
  if (!tree) return "parse: " + tree.error().to_string();
  return read_result(read_profile_document_value(std::move(*tree)));
}

// The smallest accepted camera object, 86 bytes long; later tests build on it and their expected
// columns depend on its length.
constexpr const char* six_keys = R"({"id":"cam","name":"Cam","resolution":"","rotate":"0","mirror":"none","fit":"contain"})";

// Of the optional fields `frame_rate` defaults to "auto", not to an empty string. The written text
// shows that defaults are stored explicitly, in field order.
TEST(CameraConfigBody, SixRequiredKeysGetTheDefaults) {
  auto camera = parse_camera_config_body(six_keys);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->frame_rate, "auto");
  EXPECT_EQ(camera->background_mode, "");
  EXPECT_EQ(camera->background_color, "");
  EXPECT_EQ(camera->avatar_id, "");
  EXPECT_EQ(camera->background_blur, 0);
  EXPECT_EQ(camera->beauty_strength, 0);
  ProfileDocument doc{1, "p", {{"p", "P", "cam", {*camera}}}};
  EXPECT_EQ(write_profile_document_compact(doc),
            R"({"version":1,"selected_profile_id":"p","profiles":[{"id":"p","name":"P","selected_camera_id":"cam",)"
            R"("cameras":[{"id":"cam","name":"Cam","resolution":"","frame_rate":"auto","rotate":"0","mirror":"none",)"
            R"("fit":"contain","background_mode":"","background_color":"","background_blur":0,"beauty_strength":0,"avatar_id":""}]}]})");
}

TEST(CameraConfigBody, ReadsOrRefuses) {
  auto with = [](std::string_view extra) {
    std::string s = six_keys;
    // Inserts just before the closing brace, so the extra text must start with a comma. That comma
    // lands in column 86: in the first null case the key then ends at 98, the colon is 99 and null
    // ends at 103.
    s.insert(s.size() - 1, extra);
    return s;
  };
  for (const auto& c : {
           // With several keys missing, the first in field order is named: the second case lacks
           // both `id` and `fit` and reports `id`. A key with a default may be absent but not
           // null. The u8 fields accept 255, refuse 256 and refuse 12.0 for its decimal point. A
           // repeated known key fails at the key itself, column 92, while a repeated unknown key
           // is ignored.
           test::ReadCase{R"({"id":"a","name":"","resolution":"","rotate":"","mirror":""})",
                          "missing field `fit` at line 1 column 60"},
           test::ReadCase{R"({"name":"","resolution":"","rotate":"","mirror":""})", "missing field `id` at line 1 column 51"},
           test::ReadCase{with(R"(,"frame_rate":null)"),
                          "frame_rate: invalid type: null, expected a string at line 1 column 103"},
           test::ReadCase{with(R"(,"avatar_id":null)"), "avatar_id: invalid type: null, expected a string at line 1 column 102"},
           test::ReadCase{with(R"(,"background_blur":255)"), "ok"},
           test::ReadCase{with(R"(,"background_blur":256)"),
                          "background_blur: invalid value: integer `256`, expected u8 at line 1 column 107"},
           test::ReadCase{with(R"(,"beauty_strength":300)"),
                          "beauty_strength: invalid value: integer `300`, expected u8 at line 1 column 107"},
           test::ReadCase{with(R"(,"background_blur":-1)"),
                          "background_blur: invalid value: integer `-1`, expected u8 at line 1 column 106"},
           test::ReadCase{with(R"(,"background_blur":12.5)"),
                          "background_blur: invalid type: floating point `12.5`, expected u8 at line 1 column 108"},
           test::ReadCase{with(R"(,"background_blur":12.0)"),
                          "background_blur: invalid type: floating point `12.0`, expected u8 at line 1 column 108"},
           test::ReadCase{with(R"(,"background_blur":"12")"),
                          R"(background_blur: invalid type: string "12", expected u8 at line 1 column 108)"},
           test::ReadCase{with(R"(,"name":"again")"), "duplicate field `name` at line 1 column 92"},
           test::ReadCase{with(R"(,"extra":{"any":[1,2]},"extra":null)"), "ok"},
           test::ReadCase{R"({"id":"","Name":"x","resolution":"","rotate":"","mirror":"","fit":""})",
                          "missing field `name` at line 1 column 69"},
           test::ReadCase{R"(["a","b","","auto","0","none","contain"])", "ok"},
           test::ReadCase{R"(["a","b",""])", "invalid length 4, expected struct CameraConfig with 12 elements at line 1 column 12"},
           test::ReadCase{R"([])", "invalid length 0, expected struct CameraConfig with 12 elements at line 1 column 2"},
           test::ReadCase{R"(["a","b","","auto","0","none","contain","","",0,0,"",1])",
                          "trailing characters at line 1 column 54"},
       }) {
    // In array form, three elements report length 4: the absent fourth, `frame_rate`, takes its
    // default and the fifth, `rotate`, is the first without one. Seven elements reach `fit`, after
    // which the rest have defaults. A thirteenth element is refused where it starts, column 54.
    EXPECT_EQ(read_result(parse_camera_config_body(c.input)), c.result) << c.input;
  }
}

TEST(CameraProfileSetBody, PathNamesTheCameraAndKey) {
  // Two good cameras come first so that the index in the path must be 2. The prefix takes 57
  // columns and the cameras with their commas run to 231; the third camera's 90 then ends at
  // column 278.
  std::string body = R"({"id":"p","name":"P","selected_camera_id":"a","cameras":[)" + std::string(six_keys) + "," +
                     six_keys + R"(,{"id":"c","name":"","resolution":"","rotate":90,"mirror":"","fit":""}]})";
  auto profile = parse_camera_profile_set_body(body);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().path, "cameras[2].rotate");
  // A wrong type in well-formed JSON gives status 422, and the path goes into the text ahead of
  // the reason and position.
  EXPECT_EQ(body_refusal(profile.error()),
            (Refusal{422,
                     "Failed to deserialize the JSON body into the target type: cameras[2].rotate: invalid type: "
                     "integer `90`, expected a string at line 1 column 278",
                     "JsonDataError"}));
}

TEST(CameraProfileSetBody, ReadsOrRefuses) {
  for (const auto& c : {
           // The set has no optional fields, so three array elements are too few, though the
           // camera list itself may be empty. A null camera is refused as a wrong type. A missing
           // key is found only when the object closes, so the last case points at the camera's
           // closing brace, column 65, not at the end of the body.
           test::ReadCase{R"(["p","P","a",[]])", "ok"},
           test::ReadCase{R"(["p","P","a"])", "invalid length 3, expected struct CameraProfileSet with 4 elements at line 1 column 13"},
           test::ReadCase{R"({"id":"p","id":"p","name":"","selected_camera_id":"","cameras":[]})",
                          "duplicate field `id` at line 1 column 14"},
           test::ReadCase{R"({"id":"p","name":"","selected_camera_id":"","cameras":[null]})",
                          "cameras[0]: invalid type: null, expected struct CameraConfig at line 1 column 59"},
           test::ReadCase{R"({"id":"p","name":"","selected_camera_id":"","cameras":[{"id":"x"}]})",
                          "cameras[0]: missing field `name` at line 1 column 65"},
       }) {
    EXPECT_EQ(read_result(parse_camera_profile_set_body(c.input)), c.result) << c.input;
  }
}

TEST(ProfileDocumentValue, ReadsOrRefusesInKeyByteOrder) {
  for (const auto& c : {
           // Missing keys are named in field order, but present keys are read in byte order.
           // `profiles` sorts before `version`, so the document with a bad version and an
           // incomplete profile reports the missing `id`. An array has no keys to sort, so there
           // the first element's fault comes first. Five elements are reported as length 5, since
           // the tree knows the full count, where the text reader speaks of trailing characters.
           test::ReadCase{"{}", "missing field `version`"},
           test::ReadCase{R"({"version":1})", "missing field `selected_profile_id`"},
           test::ReadCase{R"({"version":1,"selected_profile_id":"d"})", "missing field `profiles`"},
           test::ReadCase{R"({"version":65535,"selected_profile_id":"d","profiles":[]})", "ok"},
           test::ReadCase{R"({"version":65536,"selected_profile_id":"d","profiles":[]})",
                          "invalid value: integer `65536`, expected u16"},
           test::ReadCase{R"({"version":-1,"selected_profile_id":"d","profiles":[]})",
                          "invalid value: integer `-1`, expected u16"},
           test::ReadCase{R"({"version":true,"selected_profile_id":"d","profiles":[]})",
                          "invalid type: boolean `true`, expected u16"},
           test::ReadCase{R"({"version":true,"selected_profile_id":"d","profiles":[{"cameras":[]}]})",
                          "missing field `id`"},
           test::ReadCase{R"({"version":1,"selected_profile_id":"d","profiles":[{"id":"d","name":"","selected_camera_id":"","cameras":null}]})",
                          "invalid type: null, expected a sequence"},
           test::ReadCase{R"({"version":1,"selected_profile_id":"d","profiles":[{"id":"d","name":"","selected_camera_id":"","cameras":[]}]})",
                          "ok"},
           test::ReadCase{R"({"version":1,"selected_profile_id":"d","profiles":{}})", "invalid type: map, expected a sequence"},
           test::ReadCase{R"([1,"default",[]])", "ok"},
           test::ReadCase{R"([true,"default",[]])", "invalid type: boolean `true`, expected u16"},
           test::ReadCase{R"([1,"default"])", "invalid length 2, expected struct ProfileDocument with 3 elements"},
           test::ReadCase{R"([1,"default",[],4,5])", "invalid length 5, expected fewer elements in array"},
           test::ReadCase{R"("doc")", R"(invalid type: string "doc", expected struct ProfileDocument)"},
       }) {
    EXPECT_EQ(document_result(c.input), c.result) << c.input;
  }
}

TEST(ProfileDocumentValue, RepeatedKeysKeepTheLastValueAndUnknownKeysVanish) {
  // The version is 7 and then 1, and parsing to a tree keeps the 1. The unknown keys sit at all
  // three levels, so each level's reader must skip its own.
  auto tree = json::parse_json_text(R"({"version":7,"version":1,"selected_profile_id":"a","x":1,"profiles":[
    {"id":"a","name":"A","selected_camera_id":"c","y":[],"cameras":[
      {"id":"c","name":"C","resolution":"","rotate":"0","mirror":"none","fit":"cover","z":{}}]}]})");
  auto doc = read_profile_document_value(std::move(*tree));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version, 1);
  std::string text = write_profile_document_pretty(*doc);
  // The search includes the quotes, so a letter inside a longer word cannot match.
  for (const char* gone : {"\"x\"", "\"y\"", "\"z\""}) EXPECT_EQ(text.find(gone), std::string::npos);
}

TEST(ProfileDocumentWriters, PrettyIndentsEachLevelAndRoundTrips) {
  CameraConfig camera{"c", "C", "1280x720", "30", "90", "h", "cover", "blur", "#00ff00", 12, 3, "male"};
  // Holds a quote mark that needs escaping, a camera with no field left at its default, and a
  // profile without cameras.
  ProfileDocument doc{1, "p", {{"p", "P\"1\"", "c", {camera}}, {"q", "Q", "", {}}}};
  std::string pretty = write_profile_document_pretty(doc);
  // Indentation is two spaces per level, an empty list stays on its key's line and there is no
  // final newline.
  EXPECT_EQ(pretty, R"({
  "version": 1,
  "selected_profile_id": "p",
  "profiles": [
    {
      "id": "p",
      "name": "P\"1\"",
      "selected_camera_id": "c",
      "cameras": [
        {
          "id": "c",
          "name": "C",
          "resolution": "1280x720",
          "frame_rate": "30",
          "rotate": "90",
          "mirror": "h",
          "fit": "cover",
          "background_mode": "blur",
          "background_color": "#00ff00",
          "background_blur": 12,
          "beauty_strength": 3,
          "avatar_id": "male"
        }
      ]
    },
    {
      "id": "q",
      "name": "Q",
      "selected_camera_id": "",
      "cameras": []
    }
  ]
})");
  // The temporary tree lives until the end of the full expression, so reading from it here is
  // valid.
  EXPECT_EQ(read_profile_document_value(*json::parse_json_text(pretty)).value(), doc);
  std::string compact = write_profile_document_compact(doc);
  EXPECT_EQ(compact.find_first_of(" \t\r\n"), std::string::npos);  // no string here holds whitespace
  EXPECT_EQ(read_profile_document_value(*json::parse_json_text(compact)).value(), doc);
  // An empty profile list is written inline at the top level as well.
  EXPECT_EQ(write_profile_document_pretty(ProfileDocument{1, "d", {}}),
            "{\n  \"version\": 1,\n  \"selected_profile_id\": \"d\",\n  \"profiles\": []\n}");
}

}  // namespace
}  // namespace velto::records
