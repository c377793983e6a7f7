/*
 * Pins the rules that turn loose profile data into its stored form, working up from single texts
 * to a camera, a profile, a document and finally the decoder that accepts two JSON layouts. The
 * larger units build on the smaller ones, so a slug rule also decides which selections still match
 * and what a migrated document selects. Values outside a rule are replaced by a fallback rather
 * than refused; errors appear just in the decoder, for JSON that fits neither layout. The tests
 * share no state, so their order does not matter.
 */
#include "profile/normalize.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"

namespace velto::profile {
namespace {

// The text must be well-formed JSON, because the result is unwrapped without a check. A bare 42 or
// null is fine here, which lets the decoder be given values that are no object.
json::Value parse(std::string_view text) {
  return json::read_json_text<json::Value>(text).value();
}

// A run of other bytes gives one dash between pieces and none at the ends. In "Café 2" the two
// UTF-8 bytes of the accented letter and the space form one such run, hence "Caf-2". Underscores
// count as word characters, so "___" survives while "---" shrinks to nothing.
TEST(ProfileSlug, KeepsAsciiWordCharactersAndJoinsPiecesBySingleDashes) {
  const std::pair<std::string, std::string> cases[] = {
      {" My Cam! ", "My-Cam"},
      {"a--b", "a-b"},
      {"Café 2", "Caf-2"},
      {"___", "___"},
      {"---", ""},
      {"日本語", ""},
      {"Front Cam", "Front-Cam"},
      {"x_Y-9", "x_Y-9"},
      {"", ""},
  };
  for (const auto& [input, slug] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(profile_slug(input), slug);
  }
}

TEST(ValueRules, ReplaceEveryValueOutsideItsSet) {
  EXPECT_EQ(normalize_rotate("90"), "90");
  EXPECT_EQ(normalize_rotate("270"), "270");
  // Angles are matched as text, not computed: 360 is not reduced to 0 by arithmetic and -90 does
  // not become 270. Both are simply outside the set.
  EXPECT_EQ(normalize_rotate("360"), "0");
  EXPECT_EQ(normalize_rotate("-90"), "0");
  EXPECT_EQ(normalize_mirror("v"), "v");
  // Names are compared with their case, so "H" is not taken for "h".
  EXPECT_EQ(normalize_mirror("H"), "none");
  EXPECT_EQ(normalize_fit("cover"), "cover");
  EXPECT_EQ(normalize_fit("Cover"), "contain");
  EXPECT_EQ(normalize_fit("real"), "real");  // offered by the dashboard and viewer pages
  EXPECT_EQ(normalize_fit("Real"), "contain");
  EXPECT_EQ(normalize_background_mode("chroma"), "chroma");
  EXPECT_EQ(normalize_background_mode(""), "none");
  // Colours are the exception to the case rule: hex digits of either case are accepted and stored
  // in lower case.
  EXPECT_EQ(normalize_background_color("#ABCDEF"), "#abcdef");
  EXPECT_EQ(normalize_background_color("#0a0B0c"), "#0a0b0c");
  // A colour needs "#" and exactly six hex digits. These four fail by being too short, lacking the
  // "#", holding a "g" and having seven digits. The second one is replaced, not repaired; its
  // digits just happen to equal the fallback.
  EXPECT_EQ(normalize_background_color("#abc"), "#00ff00");
  EXPECT_EQ(normalize_background_color("00ff00"), "#00ff00");
  EXPECT_EQ(normalize_background_color("#00ff0g"), "#00ff00");
  EXPECT_EQ(normalize_background_color("#00ff000"), "#00ff00");
  EXPECT_EQ(normalize_avatar("female"), "female");
  EXPECT_EQ(normalize_avatar("Male"), "none");
}

TEST(NormalizeCamera, AppliesEveryRule) {
  CameraConfig camera;
  // A blank id slugs to nothing and becomes "default". The name is then judged against that new
  // id, which is why "defaultProfile" turns into "default" below.
  camera.id = "  ";
  camera.name = "defaultProfile";
  camera.resolution = "1080x1080";
  camera.frame_rate = "weird";
  // Numbers above their range are clamped to its upper end, not reset: 200 gives 30 and 255 gives
  // 100.
  camera.background_blur = 200;
  camera.beauty_strength = 255;
  auto out = normalize_camera(camera);
  EXPECT_EQ(out.id, "default");
  EXPECT_EQ(out.name, "default");
  EXPECT_EQ(out.resolution, "1920x1080");
  // The frame rate has no fixed set of values, so an unknown text passes through.
  EXPECT_EQ(out.frame_rate, "weird");
  EXPECT_EQ(out.rotate, "0");
  EXPECT_EQ(out.mirror, "none");
  EXPECT_EQ(out.fit, "contain");
  EXPECT_EQ(out.background_mode, "none");
  EXPECT_EQ(out.background_color, "#00ff00");
  EXPECT_EQ(out.background_blur, 30);
  EXPECT_EQ(out.beauty_strength, 100);
  EXPECT_EQ(out.avatar_id, "none");

  camera.id = "cam";
  // With another id the name "defaultProfile" is an ordinary name and stays.
  EXPECT_EQ(normalize_camera(camera).name, "defaultProfile");
  camera.name = " \t\u3000";  // only Unicode white space
  EXPECT_EQ(normalize_camera(camera).name, "cam");
  // White space matters just for deciding whether a name is blank; a name with other characters
  // keeps its outer spaces.
  camera.name = " kept ";
  EXPECT_EQ(normalize_camera(camera).name, " kept ");
  // The upper bound itself is still a legal blur.
  camera.background_blur = 30;
  EXPECT_EQ(normalize_camera(camera).background_blur, 30);
}

// No size a camera has is longer than the bound; a longer text, from an
// edited file or an import, becomes "none chosen". What a selection then
// hands the relay always fits it.
TEST(NormalizeCamera, KeepsEveryTextTheRelayIsAskedForWithinItsBound) {
  CameraConfig camera;
  camera.id = "cam";
  camera.name = "Cam";
  // The bound is inclusive: a text of exactly max_resolution_bytes is kept, and one byte more
  // gives the empty text. It is dropped whole, not cut, since a shortened size would be a
  // different size.
  for (const auto& [resolution, kept] : std::vector<std::pair<std::string, std::string>>{
           {"1920x1080", "1920x1080"},
           {std::string(records::max_resolution_bytes, '9'), std::string(records::max_resolution_bytes, '9')},
           {std::string(records::max_resolution_bytes + 1, '9'), ""},
           {std::string(950'000, 'x'), ""}}) {
    camera.resolution = resolution;
    // These three are held to their bounds by replacement: an unknown text gives way to a short
    // fallback, however long it was.
    camera.background_mode = std::string(950'000, 'm');
    camera.background_color = std::string(950'000, 'c');
    camera.avatar_id = std::string(950'000, 'a');
    auto out = normalize_camera(camera);
    EXPECT_EQ(out.resolution, kept) << resolution.size();
    EXPECT_LE(out.background_mode.size(), records::max_background_mode_bytes);
    EXPECT_LE(out.background_color.size(), records::max_background_color_bytes);
    EXPECT_LE(out.avatar_id.size(), records::max_avatar_id_bytes);
  }
}

// Ids are settled first, since both a blank name and the selection are resolved against them.
TEST(NormalizeProfile, FillsIdNameCamerasAndSelection) {
  CameraProfileSet profile;
  profile.name = " ";
  profile.selected_camera_id = "missing";
  auto out = normalize_profile(profile);
  EXPECT_EQ(out.id, "default");
  // An unnamed default profile is called "defaultProfile", unlike the default camera, whose name
  // is "default".
  EXPECT_EQ(out.name, "defaultProfile");
  EXPECT_EQ(out.cameras, std::vector{default_camera()});
  EXPECT_EQ(out.selected_camera_id, "default");

  // The input still has its blank name, so this name is taken from the slugged id, not from the id
  // as given.
  profile.id = "Living Room";
  CameraConfig spaced;
  spaced.id = "a b";
  spaced.name = "x";
  CameraConfig plain;
  plain.id = "c";
  plain.name = "y";
  profile.cameras = {spaced, plain};
  profile.selected_camera_id = "c";
  out = normalize_profile(profile);
  EXPECT_EQ(out.id, "Living-Room");
  EXPECT_EQ(out.name, "Living-Room");
  EXPECT_EQ(out.cameras[0].id, "a-b");
  EXPECT_EQ(out.selected_camera_id, "c");
  profile.selected_camera_id = "a b";  // no longer equals the slugged id
  // The selection is compared as given and not slugged. "a b" matches nothing, so the first camera
  // is selected, which here happens to be the one that was meant.
  EXPECT_EQ(normalize_profile(profile).selected_camera_id, "a-b");
}

// Works on the document in place. The missing default profile goes to the front, which shifts the
// existing profiles by one.
TEST(NormalizeDocument, KeepsSharedIdsAndInsertsTheDefaultProfileOnlyWhenMissing) {
  ProfileDocument document;
  document.version = 7;
  document.selected_profile_id = "My Profile";
  CameraProfileSet mine;
  mine.id = "My Profile";
  document.profiles = {mine};
  normalize_document(document);
  EXPECT_EQ(document.version, 1);
  ASSERT_EQ(document.profiles.size(), 2u);
  EXPECT_EQ(document.profiles[0], default_profile());
  EXPECT_EQ(document.profiles[1].id, "My-Profile");
  // The selection still reads "My Profile" while the id is now "My-Profile", so it falls back to
  // the default profile.
  EXPECT_EQ(document.selected_profile_id, "default");

  ProfileDocument twice;
  twice.selected_profile_id = "default";
  CameraProfileSet empty_id;
  empty_id.name = "first";
  // The empty id becomes "default" before the check for a default profile, so nothing is inserted.
  // Two profiles now share that id, and neither is dropped or merged.
  twice.profiles = {empty_id, default_profile()};
  normalize_document(twice);
  ASSERT_EQ(twice.profiles.size(), 2u);
  EXPECT_EQ(twice.profiles[0].id, "default");
  EXPECT_EQ(twice.profiles[0].name, "first");
  EXPECT_EQ(twice.profiles[1].id, "default");
}

// In the older layout each entry of "profiles" was one camera. They become the cameras of a single
// default profile, and the old profile selection becomes its camera selection.
TEST(DecodeProfileDocument, MigratesTheOlderLayout) {
  auto document = decode_profile_document(parse(R"({
    "selected_profile_id": "cam2",
    "profiles": [
      {"id": "cam1", "name": "One", "resolution": "1280x720", "rotate": "90", "mirror": "h", "fit": "cover"},
      {"id": "cam2", "name": "", "resolution": "1080x1080", "rotate": "45", "mirror": "x", "fit": "x"}
    ]})"));
  ASSERT_TRUE(document.has_value()) << document.error().to_string();
  EXPECT_EQ(document->version, 1);
  EXPECT_EQ(document->selected_profile_id, "default");
  ASSERT_EQ(document->profiles.size(), 1u);
  const auto& profile = document->profiles[0];
  EXPECT_EQ(profile.id, "default");
  EXPECT_EQ(profile.name, "defaultProfile");
  EXPECT_EQ(profile.selected_camera_id, "cam2");
  ASSERT_EQ(profile.cameras.size(), 2u);
  // Fields the older layout lacks are filled with defaults, among them a blur of 12.
  CameraConfig one{.id = "cam1",
                   .name = "One",
                   .resolution = "1280x720",
                   .frame_rate = "auto",
                   .rotate = "90",
                   .mirror = "h",
                   .fit = "cover",
                   .background_mode = "none",
                   .background_color = "#00ff00",
                   .background_blur = 12,
                   .beauty_strength = 0,
                   .avatar_id = "none"};
  EXPECT_EQ(profile.cameras[0], one);
  EXPECT_EQ(profile.cameras[1].name, "cam2");
  EXPECT_EQ(profile.cameras[1].resolution, "1920x1080");
  EXPECT_EQ(profile.cameras[1].rotate, "0");
}

TEST(DecodeProfileDocument, TheLayoutTestDecidesWhichReaderFails) {
  // An empty profiles array is the older layout: only the defaults remain.
  auto empty = decode_profile_document(
      parse(R"({"version": 1, "selected_profile_id": "x", "profiles": []})"));
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_EQ(*empty, default_document());

  auto spaced = decode_profile_document(parse(R"({"selected_profile_id": "Front Cam", "profiles": [
      {"id": "Back", "name": "b", "resolution": "", "rotate": "0", "mirror": "none", "fit": "contain"},
      {"id": "Front Cam", "name": "f", "resolution": "", "rotate": "0", "mirror": "none", "fit": "contain"}]})"));
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->profiles[0].cameras[1].id, "Front-Cam");
  // The old selection "Front Cam" no longer equals the slugged id, so the first camera is
  // selected, here a different one from the one named.
  EXPECT_EQ(spaced->profiles[0].selected_camera_id, "Back");

  // Without "cameras" in a profile the value goes to the older layout's reader, so the error must
  // be that reader's own. This also holds for values that are no object.
  for (std::string text :
       {R"({"selected_profile_id": "a", "profiles": [{"id": "p", "name": "n"}]})", R"("profiles")",
        "42", "null"}) {
    SCOPED_TRACE(text);
    auto failed = decode_profile_document(parse(text));
    ASSERT_FALSE(failed.has_value());
    auto legacy = records::read_legacy_document_value(parse(text));
    ASSERT_FALSE(legacy.has_value());
    EXPECT_EQ(failed.error(), legacy.error());
  }

  // The current layout's own error, unchanged.
  std::string bad_current = R"({"selected_profile_id": "a", "profiles": [{"cameras": 5}]})";
  auto failed = decode_profile_document(parse(bad_current));
  ASSERT_FALSE(failed.has_value());
  // A "cameras" key is enough to pick the current layout, even with the number 5 as its value.
  EXPECT_EQ(failed.error(), records::read_profile_document_value(parse(bad_current)).error());
}

// In the current layout a missing blur reads as 0, not as the 12 that migration fills in.
TEST(DecodeProfileDocument, ACameraWithoutBlurStaysAtZero) {
  auto document = decode_profile_document(parse(R"({"version": 1, "selected_profile_id": "default",
      "profiles": [{"id": "default", "name": "d", "selected_camera_id": "c",
                    "cameras": [{"id": "c", "name": "c", "resolution": "", "rotate": "0", "mirror": "none",
                                 "fit": "contain", "background_mode": "none",
                                 "background_color": "#00ff00", "avatar_id": "none"}]}]})"));
  ASSERT_TRUE(document.has_value()) << document.error().to_string();
  EXPECT_EQ(document->profiles[0].cameras[0].background_blur, 0);
}

}  // namespace
}  // namespace velto::profile
