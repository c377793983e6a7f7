// Profiles and camera sources over real connections: the document answers,
// the file, what a selection hands to the relay, and the paired phones whose
// source a change removes.
#include <gtest/gtest.h>

#include <algorithm>

#include "admission/connection_slots.hpp"
#include "api/api_fixture.hpp"
#include "api/profiles.hpp"
#include "api/standing.hpp"
#include "json/parse.hpp"
#include "profile/profile_store.hpp"
#include "records/profiles.hpp"
#include "records/signaling.hpp"

namespace velto::api::testing {
namespace {

// The pieces are joined without escaping, so an id must need none in JSON. The id doubles as the
// name. Extra fields are spliced in just before the closing brace and therefore have to start with
// a comma, as in camera("x", R"(,"background_blur":256)").
std::string camera(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","resolution":"1280x720","rotate":"0","mirror":"none","fit":"cover")" +
         extra + "}";
}

// Two profiles: "default" and "studio" (cameras "front", "back"; "back" selected).
const std::string studio = R"({"id":"studio","name":"Studio","selected_camera_id":"back","cameras":[)" +
                           camera("front") + "," +
                           camera("back", R"(,"frame_rate":"30","background_mode":"blur","background_color":"#ABCDEF","background_blur":20,"beauty_strength":40,"avatar_id":"male")") +
                           "]}";

// Gives each test a running server, an administrator session and a store that already holds
// "studio" beside "default". Saving a profile also selects it, so "studio" is the selected profile
// when a test body begins, although no relay settings have been asked for through a select yet.
class ProfileEndpoints : public ApiTest {
 protected:
  // The server must be up before the administrator is set up and the profile posted. A fatal
  // assertion in SetUp makes gtest skip the test body, so no test runs against a store without
  // "studio".
  void SetUp() override {
    ApiTest::SetUp();
    start();
    admin_ = set_up_admin();
    ASSERT_EQ(post("/api/profiles", studio, {admin_}).status, 200);
  }
  // Turns an answer back into records, so that tests compare fields instead of text. The ASSERT
  // macros need a void function, which is why a document that cannot be read is noted with EXPECT
  // and replaced by an empty one.
  records::ProfileDocument document(const Reply& r) {
    auto tree = json::parse_json_text(r.body);
    EXPECT_TRUE(tree) << r.body;
    auto doc = records::read_profile_document_value(*tree);
    EXPECT_TRUE(doc) << r.body;
    return doc ? *doc : records::ProfileDocument{};
  }
  // The pointer leads into the document passed in, so callers keep that document in a named
  // variable for as long as they use the result. It is null when no profile has exactly this id.
  const records::CameraProfileSet* find(const records::ProfileDocument& d, const std::string& id) {
    for (const auto& p : d.profiles)
      if (p.id == id) return &p;
    return nullptr;
  }
  // Asks the signaling hub in this process, not an endpoint, so it shows what a request really
  // handed over. The key is a camera id, not a profile id.
  records::DesiredCameraSettings desired(const std::string& device) {
    auto d = state_->signaling->desired_settings(device);
    EXPECT_TRUE(d);
    return d ? *d : records::DesiredCameraSettings{};
  }
  // The answer is the stored document, compact, and the file holds it too.
  void expect_document_answer(Reply r) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    auto stored = profile::profiles_snapshot(state_->profiles);
    // A fatal failure here ends only this helper; the calling test goes on.
    ASSERT_TRUE(stored);
    // The same snapshot is written in two ways: compact for the answer, pretty for the file.
    // Comparing both against it ties answer, memory and disk together, so a change that reached
    // only one or two of them fails.
    EXPECT_EQ(r.body, records::write_profile_document_compact(*stored));
    EXPECT_EQ(profiles_text(), records::write_profile_document_pretty(*stored));
  }
  std::string admin_;
};

// Ten calls with four header sets each make forty refusals. Most of the calls would change
// something if let through, so the file and the relay settings are compared at the end as well as
// the statuses.
TEST_F(ProfileEndpoints, EveryEndpointNeedsTheAdministrator) {
  const auto before = profiles_text();
  const std::vector<Call> calls = {
      {.method = "GET", .target = "/api/profiles"},
      {.method = "POST", .target = "/api/profiles", .body = studio},
      {.method = "POST", .target = "/api/profiles/import", .body = R"({"version":1,"selected_profile_id":"x","profiles":[]})"},
      {.method = "GET", .target = "/api/profiles/export"},
      {.method = "DELETE", .target = "/api/profiles/studio"},
      {.method = "POST", .target = "/api/profiles/studio/select"},
      {.method = "POST", .target = "/api/profiles/studio/cameras", .body = camera("side")},
      {.method = "DELETE", .target = "/api/profiles/studio/cameras/front"},
      {.method = "POST", .target = "/api/profiles/studio/cameras/front/select"},
      {.method = "POST", .target = "/api/profiles/studio/cameras/front/display",
       .body = R"({"rotate":"90","mirror":"h","fit":"cover"})"},
  };
  // In order: no cookie, a made-up token of 64 characters, the real session with non-ASCII bytes
  // later in the same header, and the real session in a second Cookie header. The last two show
  // that a genuine session is still refused when the cookie headers around it are not in the
  // accepted form.
  const std::vector<std::vector<std::string>> refused = {
      {}, {"Cookie: velto_admin=" + std::string(64, 'q')}, {admin_ + "; name=\xc3\xa9"}, {"Cookie: a=b", admin_}};
  // "front" is the camera that the camera select call in the list would hand to the relay.
  auto desired_before = desired("front");
  for (const auto& c : calls) {
    for (const auto& headers : refused) {
      // The list entry stays without headers, so every header set starts from the same call.
      Call with = c;
      with.headers = headers;
      auto r = call(with);
      EXPECT_EQ(r.status, 401) << c.method << " " << c.target;
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(profiles_text(), before);
  EXPECT_EQ(desired("front"), desired_before);
}

// Without a session the head is refused (401) before any body or path is
// looked at; with one, what the body or path holds is refused.
TEST_F(ProfileEndpoints, TheSessionIsCheckedBeforeBodiesAndPaths) {
  struct Case {
    Call call;
    int status;
  };
  // 422 goes to JSON that parses but does not fit: a missing field, or a blur of 256, one more
  // than eight bits can hold. 400 goes to text that is not JSON and to paths that do not decode to
  // UTF-8: FF never occurs in it, and C3 needs a continuation byte, which 28 is not.
  const std::vector<Case> cases = {
      {{.method = "POST", .target = "/api/profiles/import", .body = "{not json"}, 400},
      {{.method = "POST", .target = "/api/profiles", .body = R"({"id":"x","name":"x","selected_camera_id":"a"})"}, 422},
      {{.method = "POST", .target = "/api/profiles/studio/cameras", .body = R"({"id":"x"})"}, 422},
      {{.method = "POST", .target = "/api/profiles/studio/cameras", .body = camera("x", R"(,"background_blur":256)")}, 422},
      {{.method = "POST", .target = "/api/profiles/studio/cameras/front/display", .body = R"({"rotate":"90","mirror":"h"})"}, 422},
      {{.method = "POST", .target = "/api/profiles/%FF/select"}, 400},
      {{.method = "DELETE", .target = "/api/profiles/studio/cameras/%C3%28"}, 400},
  };
  const auto before = profiles_text();
  for (const auto& c : cases) {
    Call with = c.call;
    // Sent first without headers, then again with the session, so the same faulty request shows
    // both answers and thereby the order of the checks.
    EXPECT_EQ(call(with).status, 401) << c.call.method << " " << c.call.target;
    with.headers = {admin_};
    EXPECT_EQ(call(with).status, c.status) << c.call.method << " " << c.call.target;
  }
  EXPECT_EQ(profiles_text(), before);
}

// Both calls return the same document in different forms: the read gives it compact, the export
// gives the file's own pretty text as a download and names the charset.
TEST_F(ProfileEndpoints, ReadAndExport) {
  expect_document_answer(get("/api/profiles", {admin_}));
  auto exported = get("/api/profiles/export", {admin_});
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(exported.headers["content-disposition"], "attachment; filename=\"velto-profiles.json\"");
  EXPECT_EQ(exported.body, profiles_text()) << "byte for byte the file";
}

TEST_F(ProfileEndpoints, ImportBothLayouts) {
  http::test::LogCapture log;
  const auto before = profiles_text();
  // None of these fits either layout. The last has a version and a profile, but that profile
  // carries nothing except an id. Import answers 400 here, where the save endpoints answer 422 for
  // a missing field.
  for (const std::string bad : {"{}", "[]", "null", R"({"version":1,"selected_profile_id":"a","profiles":[{"id":"q"}]})"}) {
    EXPECT_EQ(post("/api/profiles/import", bad, {admin_}).status, 400) << bad;
    EXPECT_EQ(profiles_text(), before) << bad;
  }
  // One log event for each of the four bodies above; adding a body to that list means raising this
  // count.
  EXPECT_EQ(log.with_message("failed to import profiles").size(), 4u);

  // Taken before the import, because the camera id only enters the store with it.
  auto desired_before = desired("legacy-cam");
  auto legacy = post("/api/profiles/import",
                     R"({"selected_profile_id":"legacy-cam","profiles":[{"id":"legacy-cam","name":"Old","resolution":"1080x1080","rotate":"45","mirror":"h","fit":"real"}]})",
                     {admin_});
  expect_document_answer(legacy);
  // In the older layout, without a version, each entry of "profiles" is itself a camera. The
  // entries become the cameras of one "default" profile, and the old selected profile id becomes
  // that profile's selected camera.
  auto doc = document(legacy);
  EXPECT_EQ(doc.selected_profile_id, "default");
  ASSERT_EQ(doc.profiles.size(), 1u);
  EXPECT_EQ(doc.profiles[0].selected_camera_id, "legacy-cam");
  ASSERT_EQ(doc.profiles[0].cameras.size(), 1u);
  const auto& cam = doc.profiles[0].cameras[0];
  // Values outside the accepted set fall back instead of failing the import: 1080x1080 becomes
  // 1920x1080 and a rotation of 45 becomes 0. The valid mirror and fit survive, and the frame
  // rate, absent from the older layout, is filled in as "auto".
  EXPECT_EQ(cam.resolution, "1920x1080");
  EXPECT_EQ(cam.rotate, "0");
  EXPECT_EQ(cam.mirror, "h");
  EXPECT_EQ(cam.fit, "real");
  EXPECT_EQ(cam.frame_rate, "auto");
  EXPECT_EQ(desired("legacy-cam"), desired_before) << "an import hands nothing to the relay";

  auto current = post("/api/profiles/import",
                      R"({"version":7,"selected_profile_id":"Two Cams","profiles":[{"id":"Two Cams","name":" ","selected_camera_id":"zz","cameras":[)" +
                          camera("a b") + "]}]}",
                      {admin_});
  expect_document_answer(current);
  doc = document(current);
  // The version sent was 7; the stored document carries 1.
  EXPECT_EQ(doc.version, 1u);
  EXPECT_EQ(doc.selected_profile_id, "default") << "the selected id is not slugged with the profile's";
  // One profile was sent and two are stored, since "default" is put in front when it is missing.
  // "Two Cams" is kept as "Two-Cams", so the selected id, still spelled with a space, matches
  // nothing and the selection falls back to "default".
  ASSERT_EQ(doc.profiles.size(), 2u);
  EXPECT_EQ(doc.profiles[0].id, "default");
  EXPECT_EQ(doc.profiles[1].id, "Two-Cams");
  // A name of blanks only is replaced by the cleaned id.
  EXPECT_EQ(doc.profiles[1].name, "Two-Cams");
  // "zz" names no camera of the profile, so the selection moves to the one it has, under its
  // cleaned id.
  EXPECT_EQ(doc.profiles[1].selected_camera_id, "a-b");
}

TEST_F(ProfileEndpoints, SelectingAProfileReachesTheRelay) {
  // "Studio" is the profile's name; its id is "studio".
  EXPECT_EQ(post("/api/profiles/Studio/select", std::nullopt, {admin_}).status, 404) << "ids match exactly";
  EXPECT_EQ(post("/api/profiles/nope/select", std::nullopt, {admin_}).status, 404);

  // The endpoint takes no body, and one that is sent, even if it is not JSON, does not make the
  // request fail.
  auto r = post("/api/profiles/studio/select", R"(ignored body)", {admin_});
  expect_document_answer(r);
  EXPECT_EQ(document(r).selected_profile_id, "studio");
  // Built by hand from the "back" camera, which "studio" has selected. The colour arrives in lower
  // case, #ABCDEF as #abcdef, and the microphone is on although the camera JSON says nothing about
  // it.
  records::DesiredCameraSettings expected;
  expected.resolution = "1280x720";
  expected.frame_rate = "30";
  expected.microphone_enabled = true;
  expected.background_mode = "blur";
  expected.background_color = "#abcdef";
  expected.background_blur = 20;
  expected.beauty_strength = 40;
  expected.avatar_id = "male";
  // The settings are filed under the selected camera's id, "back", not under "studio".
  EXPECT_EQ(desired("back"), expected);

  auto def = post("/api/profiles/default/select", std::nullopt, {admin_});
  expect_document_answer(def);
  // What the built-in "default" camera hands over. Resolution and beauty strength are not set
  // here, so they are expected to equal the record's own initial values.
  records::DesiredCameraSettings fallback;
  fallback.frame_rate = "auto";
  fallback.microphone_enabled = true;
  fallback.background_mode = "none";
  fallback.background_color = "#00ff00";
  fallback.background_blur = 12;
  fallback.avatar_id = "none";
  EXPECT_EQ(desired("default"), fallback);
}

TEST_F(ProfileEndpoints, DeletingProfiles) {
  // Selecting hands the settings of "back" to the relay, so there is something to compare after
  // the profile is gone.
  ASSERT_EQ(post("/api/profiles/studio/select", std::nullopt, {admin_}).status, 200);
  auto desired_before = desired("back");
  const auto before = profiles_text();
  // "default" exists but cannot be deleted. The other three name no stored profile, one by letter
  // case and one through an escaped slash, and all get the same 400, not a 404.
  for (const std::string id : {"default", "Studio", "missing", "a%2Fb"}) {
    EXPECT_EQ(del("/api/profiles/" + id, {admin_}).status, 400) << id;
  }
  EXPECT_EQ(profiles_text(), before);
  auto r = del("/api/profiles/studio", {admin_});
  expect_document_answer(r);
  auto doc = document(r);
  // The deleted profile was the selected one, so the selection has to move to a profile that still
  // exists.
  EXPECT_EQ(doc.selected_profile_id, "default");
  EXPECT_EQ(doc.profiles.size(), 1u);
  // Deleting a profile does not take back what the relay was given for its camera.
  EXPECT_EQ(desired("back"), desired_before);
}

TEST_F(ProfileEndpoints, SavingProfilesAndCameras) {
  // Everything that may be empty is empty here: the name, the camera selection and the camera
  // list. The id has a space and is stored as "Night-Shift".
  auto added = post("/api/profiles", R"({"id":"Night Shift","name":"","selected_camera_id":"","cameras":[]})", {admin_});
  expect_document_answer(added);
  auto doc = document(added);
  // Saving a profile selects it, here in place of "studio".
  EXPECT_EQ(doc.selected_profile_id, "Night-Shift");
  ASSERT_TRUE(find(doc, "Night-Shift"));
  EXPECT_EQ(find(doc, "Night-Shift")->cameras.size(), 1u) << "a profile always has a camera";

  // An id in the path has to match a stored one exactly. It is not cleaned the way an id in a body
  // is.
  EXPECT_EQ(post("/api/profiles/STUDIO/cameras", camera("side"), {admin_}).status, 404);
  auto saved = post("/api/profiles/studio/cameras",
                    R"({"id":"side","name":"Side","resolution":"","rotate":"90","mirror":"x","fit":"real"})", {admin_});
  expect_document_answer(saved);
  auto saved_doc = document(saved);
  const auto* p = find(saved_doc, "studio");
  ASSERT_TRUE(p);
  // The new camera joins "front" and "back" at the end, which is why it is read at index 2.
  ASSERT_EQ(p->cameras.size(), 3u);
  const auto& side = p->cameras[2];
  EXPECT_EQ(side.frame_rate, "auto");
  // "x" is no known mirror value and is stored as "none" instead of being refused.
  EXPECT_EQ(side.mirror, "none");
  EXPECT_EQ(side.fit, "real");
  EXPECT_EQ(side.background_mode, "none");
  EXPECT_EQ(side.background_color, "#00ff00");
  EXPECT_EQ(side.avatar_id, "none");
  // A blur left out of a saved camera becomes 0, unlike the 12 that the built-in default camera
  // hands to the relay.
  EXPECT_EQ(side.background_blur, 0);
  EXPECT_EQ(side.beauty_strength, 0);
}

// A source id longer than a phone's claim takes could never be paired: a new
// profile or source with one is refused with the reason, counted as the
// store keeps the id.
TEST_F(ProfileEndpoints, NewSourcesNoPhoneCouldClaimAreRefused) {
  // The two ids lie on either side of the limit: 128 characters are accepted, 129 are not.
  const std::string longest(128, 'a');
  const std::string too_long(129, 'a');
  const auto profile_with = [](const std::string& cam) {
    return R"({"id":"p","name":"p","selected_camera_id":"","cameras":[)" + cam + "]}";
  };
  const auto current_with = [&](const std::string& cam) {
    return R"({"version":1,"selected_profile_id":"p","profiles":[)" + profile_with(cam) + "]}";
  };
  // The second body puts an acceptable camera before the overlong one, so a single bad source must
  // refuse the whole profile and store nothing of it.
  const std::vector<Call> refused = {
      {.method = "POST", .target = "/api/profiles/studio/cameras", .body = camera(too_long)},
      {.method = "POST", .target = "/api/profiles", .body = profile_with(camera("front") + "," + camera(too_long))},
  };
  const auto before = profiles_text();
  for (auto c : refused) {
    c.headers = {admin_};
    auto r = call(c);
    EXPECT_EQ(r.status, 422) << c.target;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    // The message quotes only the first 32 characters of the id, followed by dots.
    EXPECT_EQ(r.body, "source id \"" + std::string(32, 'a') + "...\" is longer than 128 characters: no phone can pair with it");
  }
  EXPECT_EQ(profiles_text(), before);

  // The limit is the claim's own, and ids count after the store's cleaning:
  // runs of other characters become one "-".
  const std::string spaced = std::string(100, 'b') + std::string(60, ' ') + std::string(20, 'c');
  // The second id has 100 + 60 + 20 = 180 characters as sent, but its 60 spaces shrink to one "-",
  // leaving 121, which is within 128. Measured before cleaning, it would be refused.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {longest, longest}, {spaced, std::string(100, 'b') + "-" + std::string(20, 'c')}};
  for (const auto& [id, stored] : accepted) {
    auto r = post("/api/profiles/studio/cameras", camera(id), {admin_});
    EXPECT_EQ(r.status, 200) << id;
    // "studio" is the last profile in the document, and saving a camera makes it the selected one
    // of its profile, so its stored id can be read from there.
    EXPECT_EQ(document(r).profiles.back().selected_camera_id, stored);
  }
  expect_document_answer(post("/api/profiles/import", current_with(camera(longest)), {admin_}));
  const std::string owner(72, 'o');
  // Ties the limit to the pairing endpoint itself: a phone can claim an id of exactly 128
  // characters that a profile names.
  EXPECT_EQ(post("/api/pairing/" + longest + "/claim", std::nullopt, {"X-Velto-Owner: " + owner}).status, 204);
  EXPECT_EQ(post("/api/pairing/" + too_long + "/claim", std::nullopt, {"X-Velto-Owner: " + owner}).status, 403);
}

// The store loads and exports a file whatever its source ids: import takes
// the same, in both layouts, so that an export can always be imported again.
// The dashboard marks the sources no phone could claim.
TEST_F(ProfileEndpoints, ImportTakesSourcesNoPhoneCouldClaim) {
  const std::string too_long(129, 'a');
  const std::string current = R"({"version":1,"selected_profile_id":"p","profiles":[{"id":"p","name":"p","selected_camera_id":")" +
                              too_long + R"(","cameras":[)" + camera("front") + "," + camera(too_long) + "]}]}";
  const std::string legacy = R"({"selected_profile_id":"x","profiles":[{"id":")" + too_long +
                             R"(","name":"Old","resolution":"","rotate":"0","mirror":"none","fit":"contain"}]})";
  // Each import replaces the whole document, so the second body does not build on the first.
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{{"current", current}, {"older", legacy}}) {
    SCOPED_TRACE(name);
    auto imported = post("/api/profiles/import", body, {admin_});
    expect_document_answer(imported);
    auto doc = document(imported);
    // The layouts put the camera in different places, under "p" in the current one and under
    // "default" in the older one, so every profile is searched.
    bool kept = false;
    for (const auto& profile : doc.profiles) {
      for (const auto& cam : profile.cameras) kept = kept || cam.id == too_long;
    }
    EXPECT_TRUE(kept) << imported.body;

    // Its export goes back in as it is.
    auto exported = get("/api/profiles/export", {admin_});
    ASSERT_EQ(exported.status, 200);
    auto again = post("/api/profiles/import", std::string(exported.body), {admin_});
    expect_document_answer(again);
    // Everything was normalised by the first import, so importing the export must change nothing.
    // A rule that altered its own result would show here.
    EXPECT_EQ(again.body, imported.body);
  }
  // Still no phone can claim it.
  EXPECT_EQ(post("/api/pairing/" + too_long + "/claim", std::nullopt, {"X-Velto-Owner: " + std::string(72, 'o')}).status,
            403);
}

TEST_F(ProfileEndpoints, CameraDeleteSelectAndDisplay) {
  auto desired_front = desired("front");
  struct Case {
    std::string method, target;
    int status;
  };
  const auto before = profiles_text();
  // Deleting an unknown camera from a known profile answers 400, while selecting one answers 404;
  // an unknown profile is 404 for both. The first case is the one camera that cannot be removed,
  // "default" in "default".
  for (const auto& c : std::vector<Case>{{"DELETE", "/api/profiles/default/cameras/default", 400},
                                         {"DELETE", "/api/profiles/studio/cameras/nope", 400},
                                         {"DELETE", "/api/profiles/nope/cameras/front", 404},
                                         {"POST", "/api/profiles/studio/cameras/nope/select", 404},
                                         {"POST", "/api/profiles/nope/cameras/front/select", 404},
                                         {"POST", "/api/profiles/studio/cameras/Front/select", 404}}) {
    EXPECT_EQ(call({.method = c.method, .target = c.target, .headers = {admin_}}).status, c.status) << c.target;
  }
  EXPECT_EQ(profiles_text(), before);
  EXPECT_EQ(desired("front"), desired_front);

  // Selecting a camera of a profile that is not the selected one.
  auto selected = post("/api/profiles/studio/cameras/front/select", std::nullopt, {admin_});
  expect_document_answer(selected);
  auto doc = document(selected);
  EXPECT_EQ(doc.selected_profile_id, "studio") << "saving studio selected it";
  // The selection moves away from "back", which the fixture had chosen.
  EXPECT_EQ(find(doc, "studio")->selected_camera_id, "front");
  auto front = desired("front");
  EXPECT_EQ(front.resolution, "1280x720");
  EXPECT_TRUE(front.microphone_enabled);

  // Display settings are normalised and change no desired settings.
  auto displayed = post("/api/profiles/studio/cameras/back/display", R"({"rotate":"270","mirror":"sideways","fit":"real"})",
                        {admin_});
  expect_document_answer(displayed);
  auto displayed_doc = document(displayed);
  // Index 1 is "back": changing its display settings leaves the order of the cameras alone.
  const auto& back = find(displayed_doc, "studio")->cameras[1];
  EXPECT_EQ(back.rotate, "270");
  // "sideways" is not a known mirror value and becomes "none", while 270 and "real" are kept as
  // sent.
  EXPECT_EQ(back.mirror, "none");
  EXPECT_EQ(back.fit, "real");
  EXPECT_EQ(post("/api/profiles/studio/cameras/nope/display", R"({"rotate":"0","mirror":"h","fit":"cover"})", {admin_}).status,
            404);
  EXPECT_EQ(desired("front"), front);

  // Deleting the selected camera moves the selection; the relay keeps its settings.
  auto removed = del("/api/profiles/studio/cameras/front", {admin_});
  expect_document_answer(removed);
  auto removed_doc = document(removed);
  EXPECT_EQ(find(removed_doc, "studio")->selected_camera_id, "back");
  EXPECT_EQ(desired("front"), front);
  auto last = del("/api/profiles/studio/cameras/back", {admin_});
  expect_document_answer(last);
  auto last_doc = document(last);
  const auto* studio_after = find(last_doc, "studio");
  ASSERT_TRUE(studio_after);
  // A profile never ends up without a camera: removing the last one puts the built-in "default"
  // camera in its place and selects it.
  ASSERT_EQ(studio_after->cameras.size(), 1u);
  EXPECT_EQ(studio_after->cameras[0].id, "default");
  EXPECT_EQ(studio_after->selected_camera_id, "default");
  // The id "default" is protected only inside the "default" profile. In "studio" the delete is
  // accepted.
  EXPECT_EQ(del("/api/profiles/studio/cameras/default", {admin_}).status, 200) << "only default/default is kept";
}

// A paired phone's credential proves nothing once no profile names its
// source: its open connections stop counting as that phone's when the
// change is stored, not at their next request. Other proofs stay.
TEST_F(ProfileEndpoints, ASourceNoProfileNamesEndsItsPhonesConnections) {
  ASSERT_EQ(post("/api/profiles/studio/cameras", camera("side"), {admin_}).status, 200);
  // Four paired phones, one for each source, and a receiver, whose proof depends on no source and
  // so must outlast every step. Later code refers to these by index.
  const std::vector<std::string> holders{owner_holder("front"), owner_holder("back"), owner_holder("side"),
                                         owner_holder("default"), "receiver"};
  // The slots are shared by the whole process, so the connections admitted here are the ones the
  // server's handlers act on.
  auto slots = admission::process_connection_slots();
  // Holding the pointers keeps the connections open throughout; a count that falls to 0 then comes
  // from the profile change and not from a closed connection.
  std::vector<std::shared_ptr<admission::Connection>> held;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    held.push_back(slots->admit(boost::asio::ip::make_address("192.168.50." + std::to_string(30 + i)), std::nullopt));
    ASSERT_TRUE(held.back());
    held.back()->prove({admission::Standing::known, holders[i], true});
  }
  const std::string default_only =
      R"({"version":1,"selected_profile_id":"default","profiles":[{"id":"default","name":"Default","selected_camera_id":"default","cameras":[)" +
      camera("default") + "]}]}";
  struct Step {
    const char* what;
    Call call;
    std::vector<std::string> still_known;
  };
  // The steps build on each other and must stay in this order. "front" goes first, then "side".
  // "spare" then names "back" as well, so deleting "studio" leaves that phone known. Only the
  // import, which names nothing but "default", ends it. A holder once dropped does not come back.
  const std::vector<Step> steps = {
      {"a camera deleted", {.method = "DELETE", .target = "/api/profiles/studio/cameras/front"},
       {holders[1], holders[2], holders[3], holders[4]}},
      {"a profile saved without one of its cameras",
       {.method = "POST", .target = "/api/profiles",
        .body = R"({"id":"studio","name":"Studio","selected_camera_id":"back","cameras":[)" + camera("back") + "]}"},
       {holders[1], holders[3], holders[4]}},
      {"another profile names the same source",
       {.method = "POST", .target = "/api/profiles",
        .body = R"({"id":"spare","name":"Spare","selected_camera_id":"back","cameras":[)" + camera("back") + "]}"},
       {holders[1], holders[3], holders[4]}},
      {"a profile deleted whose source another names", {.method = "DELETE", .target = "/api/profiles/studio"},
       {holders[1], holders[3], holders[4]}},
      {"an import that names none of them", {.method = "POST", .target = "/api/profiles/import", .body = default_only},
       {holders[3], holders[4]}},
  };
  for (auto step : steps) {
    step.call.headers.push_back(admin_);
    ASSERT_EQ(call(step.call).status, 200) << step.what;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      const bool known = std::ranges::count(step.still_known, holders[i]) > 0;
      // Looks from both sides: the holder's count of connections and the standing of the
      // connection itself. The held connections send nothing in between, so the change has to come
      // from storing the document.
      EXPECT_EQ(slots->held_by(holders[i]), known ? 1u : 0u) << step.what << ": " << holders[i];
      EXPECT_EQ(admission::standing_name(held[i]->standing()), known ? "known" : "stranger")
          << step.what << ": " << holders[i];
    }
  }
}

TEST_F(ProfileEndpoints, StoreFailuresAnswer500AndLoseNothing) {
  const auto before = profiles_text();
  // With a directory in the place of the file, the store cannot write its document there. The real
  // file waits under another name and is put back at the end.
  std::filesystem::rename(dir_ / "profiles.json", dir_ / "saved.json");
  std::filesystem::create_directory(dir_ / "profiles.json");
  http::test::LogCapture log;
  auto desired_back = desired("back");
  struct Case {
    Call call;
    std::string message;
  };
  // Every request is well formed and names things that exist or may be created, so the 500 comes
  // from the failed write and not from an earlier check.
  const std::vector<Case> cases = {
      {{.method = "POST", .target = "/api/profiles", .body = R"({"id":"n","name":"n","selected_camera_id":"","cameras":[]})"},
       "failed to save profile"},
      {{.method = "POST", .target = "/api/profiles/import", .body = R"({"selected_profile_id":"a","profiles":[]})"},
       "failed to import profiles"},
      {{.method = "DELETE", .target = "/api/profiles/studio"}, "failed to delete profile"},
      {{.method = "POST", .target = "/api/profiles/studio/select"}, "failed to select profile"},
      {{.method = "POST", .target = "/api/profiles/studio/cameras", .body = camera("x")}, "failed to save camera"},
      {{.method = "DELETE", .target = "/api/profiles/studio/cameras/front"}, "failed to delete camera"},
      {{.method = "POST", .target = "/api/profiles/studio/cameras/back/select"}, "failed to select camera"},
      {{.method = "POST", .target = "/api/profiles/studio/cameras/back/display", .body = R"({"rotate":"90","mirror":"h","fit":"cover"})"},
       "failed to update profile display settings"},
  };
  // Taken from memory, which still holds the document even though the file has been moved.
  auto snapshot = profile::profiles_snapshot(state_->profiles);
  for (const auto& c : cases) {
    Call with = c.call;
    with.headers = {admin_};
    auto r = call(with);
    EXPECT_EQ(r.status, 500) << c.message;
    EXPECT_EQ(r.body, "");
    auto events = log.with_message(c.message);
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].level, log::Level::error);
    EXPECT_EQ(events[0].target, "velto::web");
    EXPECT_TRUE(http::test::LogCapture::field(events[0], "error").has_value());
    // Leaves each case with only its own events to count.
    log.clear();
  }
  EXPECT_EQ(profile::profiles_snapshot(state_->profiles), snapshot) << "memory unchanged";
  EXPECT_EQ(desired("back"), desired_back) << "a failed selection hands nothing to the relay";
  // Removing a directory this way works only if it is empty, so a leftover file inside it would
  // make this line throw.
  std::filesystem::remove(dir_ / "profiles.json");
  std::filesystem::rename(dir_ / "saved.json", dir_ / "profiles.json");
  EXPECT_EQ(profiles_text(), before);
}

}  // namespace
}  // namespace velto::api::testing
