#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

#include "relay_fixture.hpp"

namespace velto::api::test {
namespace {

using DeviceSettingsTest = RelayTest;

const std::string answered_defaults =
    R"({"resolution":"","frame_rate":"","microphone_enabled":true,"system_audio_enabled":false,"background_mode":"","background_color":"","background_blur":0,"beauty_strength":0,"avatar_id":"none","max_width":null,"max_height":null})";

records::CameraConfig camera_of(const profile::ProfileStore& store, const std::string& id) {
  auto doc = profile::profiles_snapshot(store).value();
  for (const auto& p : doc.profiles) {
    if (p.id != doc.selected_profile_id) continue;
    for (const auto& c : p.cameras) {
      if (c.id == id) return c;
    }
  }
  ADD_FAILURE() << "no camera " << id;
  return {};
}

// The phone's camera as the selected profile knows it before a change.
records::CameraConfig desk_camera(std::string resolution = {}) {
  records::CameraConfig camera;
  camera.id = "desk";
  camera.name = "Desk";
  camera.resolution = std::move(resolution);
  return camera;
}

TEST_F(DeviceSettingsTest, OnlyTheAdministratorAndTheOwnerOfTheBaseDevice) {
  owns("desk");
  const std::vector<std::string> refused[] = {
      {}, {"X-Velto-Owner: " + other_credential}, {"X-Velto-Receiver: " + key}, {"Cookie: velto_admin=x"}};
  for (std::string id : {"desk", "desk-screen", "never-seen"}) {
    for (const auto& headers : refused) {
      EXPECT_EQ(get("/api/device/" + id + "/settings", headers).status, 401) << id;
      EXPECT_EQ(post("/api/device/" + id + "/settings", headers, R"({"frame_rate":"60"})").status, 401) << id;
    }
  }
  EXPECT_EQ(sessions(), 1u);

  // The body is judged before the credential.
  Fetch f;
  f.method = "POST";
  f.port = server->port();
  f.target = "/api/device/desk/settings";
  f.headers = {"Content-Type: text/plain"};
  f.body = "{}";
  EXPECT_EQ(http::test::fetch(f).status, 415);
  f.headers = {"Content-Type: application/json"};
  f.body = "{";
  EXPECT_EQ(http::test::fetch(f).status, 400);
  f.body = R"({"background_blur":256})";
  EXPECT_EQ(http::test::fetch(f).status, 422);

  auto owner = std::vector<std::string>{"X-Velto-Owner: " + phone_credential};
  for (const auto& headers : {owner, admin()}) {
    for (std::string id : {"desk", "desk-screen", "desk-avatar"}) {
      Reply r = get("/api/device/" + id + "/settings", headers);
      EXPECT_EQ(r.status, 200) << id;
      EXPECT_EQ(r.headers["content-type"], "application/json");
      EXPECT_EQ(r.body, answered_defaults) << id;
    }
  }
  // A read never makes a session.
  EXPECT_EQ(sessions(), 1u);
}

TEST_F(DeviceSettingsTest, TheAnswerAdjustsWhatPhonesCannotUse) {
  auto phone = owns("desk");
  struct Case {
    std::string stored_rate;
    std::string answered_rate;
  } cases[] = {{"24", "30"}, {"Auto", "30"}, {" 60", "30"}, {"60", "60"}, {"auto", "auto"},
               {"15", "15"}, {"", ""}};
  for (const auto& c : cases) {
    records::DesiredCameraSettings stored;
    stored.resolution = "1920x1080";
    stored.frame_rate = c.stored_rate;
    stored.beauty_strength = 40;
    stored.avatar_id = "female";
    stored.background_blur = 200;
    stored.max_width = 1280;
    ASSERT_TRUE(state->signaling->set_desired_settings("desk", stored).has_value());
    Reply r = get("/api/device/desk/settings", phone);
    EXPECT_EQ(r.body, R"({"resolution":"1920x1080","frame_rate":")" + c.answered_rate +
                          R"(","microphone_enabled":false,"system_audio_enabled":false,"background_mode":"","background_color":"","background_blur":200,"beauty_strength":0,"avatar_id":"none","max_width":1280,"max_height":null})")
        << c.stored_rate;
    // Nothing of the adjustment is stored back.
    EXPECT_EQ(state->signaling->desired_settings("desk").value(), stored);
  }
}

TEST_F(DeviceSettingsTest, AChangeIsMergedIntoTheStoredSettings) {
  auto phone = owns("cam");
  struct Step {
    std::string body;
    long status;
    std::string expected;  // GET answer afterwards
  } steps[] = {
      {R"({"frame_rate":"60","microphone_enabled":false})", 204,
       R"({"resolution":"","frame_rate":"60","microphone_enabled":false,"system_audio_enabled":false,"background_mode":"","background_color":"","background_blur":0,"beauty_strength":0,"avatar_id":"none","max_width":null,"max_height":null})"},
      {R"({"frame_rate":"24"})", 403,
       R"({"resolution":"","frame_rate":"60","microphone_enabled":false,"system_audio_enabled":false,"background_mode":"","background_color":"","background_blur":0,"beauty_strength":0,"avatar_id":"none","max_width":null,"max_height":null})"},
      {R"({"resolution":"1280x720","max_width":1920,"beauty_strength":50,"avatar_id":"male","background_blur":99})",
       204,
       R"({"resolution":"1280x720","frame_rate":"60","microphone_enabled":false,"system_audio_enabled":false,"background_mode":"","background_color":"","background_blur":99,"beauty_strength":0,"avatar_id":"none","max_width":1920,"max_height":null})"},
      // null reads like an absent key, for the caps too.
      {R"({"resolution":null,"max_width":null,"frame_rate":null,"system_audio_enabled":true})", 204,
       R"({"resolution":"1280x720","frame_rate":"60","microphone_enabled":false,"system_audio_enabled":true,"background_mode":"","background_color":"","background_blur":99,"beauty_strength":0,"avatar_id":"none","max_width":1920,"max_height":null})"},
      {R"({})", 204,
       R"({"resolution":"1280x720","frame_rate":"60","microphone_enabled":false,"system_audio_enabled":true,"background_mode":"","background_color":"","background_blur":99,"beauty_strength":0,"avatar_id":"none","max_width":1920,"max_height":null})"},
  };
  for (const auto& step : steps) {
    Reply r = post("/api/device/cam/settings", phone, step.body);
    EXPECT_EQ(r.status, step.status) << step.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(get("/api/device/cam/settings", phone).body, step.expected) << step.body;
  }
  // What the relay stores is what the phone is told (beauty and avatar off).
  auto stored = state->signaling->desired_settings("cam").value();
  EXPECT_EQ(stored.beauty_strength, 0);
  EXPECT_EQ(stored.avatar_id, "none");
  auto status = get("/api/status/cam").body;
  EXPECT_TRUE(status.ends_with(R"("last_event":"PC camera settings updated.","mdns_advertised":false})"));

  auto logged = log.with_message("camera settings requested");
  ASSERT_EQ(logged.size(), 4u);  // not for the refused one
  EXPECT_EQ(LogCapture::field(logged[0], "device_id"), "cam");
  EXPECT_EQ(LogCapture::field(logged[0], "microphone_enabled"), "false");
}

TEST_F(DeviceSettingsTest, TheFrameRateRuleJudgesOnlyAFrameRateTheRequestSends) {
  auto phone = owns("cam");
  records::DesiredCameraSettings stored;
  stored.frame_rate = "24";  // possible through an imported profile
  ASSERT_TRUE(state->signaling->set_desired_settings("cam", stored).has_value());
  struct Case {
    std::string body;
    long status;
    std::string frame_rate;  // stored afterwards
  } cases[] = {
      {R"({"microphone_enabled":true})", 204, "24"},
      {R"({"system_audio_enabled":true,"frame_rate":null})", 204, "24"},
      {R"({"microphone_enabled":false,"frame_rate":"24"})", 403, "24"},
      {R"({"frame_rate":"Auto"})", 403, "24"},
      {R"({"frame_rate":"auto"})", 204, "auto"},
  };
  for (const auto& c : cases) {
    auto before = state->signaling->desired_settings("cam").value();
    EXPECT_EQ(post("/api/device/cam/settings", phone, c.body).status, c.status) << c.body;
    auto after = state->signaling->desired_settings("cam").value();
    EXPECT_EQ(after.frame_rate, c.frame_rate) << c.body;
    if (c.status == 403) {
      EXPECT_EQ(after, before) << "a refusal stores nothing: " << c.body;
    }
  }
  EXPECT_TRUE(state->signaling->desired_settings("cam").value().microphone_enabled);
  EXPECT_TRUE(state->signaling->desired_settings("cam").value().system_audio_enabled);
  // A refused change of a device without a session makes none.
  std::size_t before = sessions();
  EXPECT_EQ(post("/api/device/other/settings", admin(), R"({"frame_rate":"120"})").status, 403);
  EXPECT_EQ(sessions(), before);
}

// Each text the relay keeps for a phone has room for what it names and no
// more; a change beyond it is 413 and leaves relay, profile and sessions alone.
TEST_F(DeviceSettingsTest, TextsBeyondTheirBoundsAre413AndStoreNothing) {
  auto camera = desk_camera("640x480");
  ASSERT_TRUE(profile::save_camera(state->profiles, "default", camera).value());
  auto phone = owns("desk");
  ASSERT_EQ(post("/api/device/desk/settings", phone, R"({"resolution":"1280x720","background_mode":"blur"})").status,
            204);
  const auto relay_before = state->signaling->desired_settings("desk").value();
  const auto profile_before = camera_of(state->profiles, "desk");
  struct Case {
    const char* key;
    std::size_t bound;
  } cases[] = {
      {"resolution", records::max_resolution_bytes},
      {"background_mode", records::max_background_mode_bytes},
      {"background_color", records::max_background_color_bytes},
      {"avatar_id", records::max_avatar_id_bytes},
  };
  for (const auto& c : cases) {
    auto body = [&](std::size_t bytes) { return std::string(R"({")") + c.key + R"(":")" + std::string(bytes, 'x') + "\"}"; };
    for (const auto& [id, headers] : {std::pair{"desk", phone}, {"desk-screen", phone}, {"fresh", admin()}}) {
      std::size_t count = sessions();
      Reply r = post(std::string("/api/device/") + id + "/settings", headers, body(c.bound + 1));
      EXPECT_EQ(r.status, 413) << c.key << " " << id;
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(sessions(), count) << "no session made for " << id;
    }
    EXPECT_EQ(state->signaling->desired_settings("desk").value(), relay_before) << c.key;
    EXPECT_EQ(camera_of(state->profiles, "desk"), profile_before) << c.key;
    // At the bound it is stored (the profile keeps only its own set of modes,
    // colours and avatars).
    EXPECT_EQ(post("/api/device/desk-screen/settings", phone, body(c.bound)).status, 204) << c.key;
  }
  auto screen = state->signaling->desired_settings("desk-screen").value();
  EXPECT_EQ(screen.resolution, std::string(records::max_resolution_bytes, 'x'));
  EXPECT_EQ(screen.background_color, std::string(records::max_background_color_bytes, 'x'));
  EXPECT_TRUE(log.with_message("camera settings requested").size() >= 4u);
}

TEST_F(DeviceSettingsTest, ACameraSourceIsWrittenThroughToTheSelectedProfile) {
  auto camera = desk_camera("640x480");
  ASSERT_TRUE(profile::save_camera(state->profiles, "default", camera).value());
  auto phone = owns("desk");

  EXPECT_EQ(post("/api/device/desk/settings", phone,
                 R"({"resolution":"1920x1080","frame_rate":"30","background_mode":"blur","background_color":"#112233","background_blur":99})")
                .status,
            204);
  auto written = camera_of(state->profiles, "desk");
  EXPECT_EQ(written.resolution, "1920x1080");
  EXPECT_EQ(written.frame_rate, "30");
  EXPECT_EQ(written.background_mode, "blur");
  EXPECT_EQ(written.background_color, "#112233");
  EXPECT_EQ(written.background_blur, 30);  // capped in the profile ...
  EXPECT_EQ(written.beauty_strength, 0);
  EXPECT_EQ(written.avatar_id, "none");
  EXPECT_EQ(state->signaling->desired_settings("desk").value().background_blur, 99);  // ... not in the relay
  // And in the file (within a second, or at once at a clean exit), so that it survives a restart.
  ASSERT_TRUE(profile::flush_profiles(state->profiles));
  auto reloaded = profile::load_profile_store(state->profiles.path).value();
  EXPECT_EQ(camera_of(reloaded, "desk"), written);

  // The screen source changes the relay only.
  EXPECT_EQ(post("/api/device/desk-screen/settings", phone, R"({"resolution":"800x600","frame_rate":"15"})").status,
            204);
  EXPECT_EQ(camera_of(state->profiles, "desk"), written);
  EXPECT_EQ(state->signaling->desired_settings("desk-screen").value().resolution, "800x600");

  // A camera the profile does not hold is not reported.
  EXPECT_EQ(post("/api/device/desk2/settings", admin(), R"({"frame_rate":"15"})").status, 204);
  EXPECT_TRUE(log.with_message("failed to persist profile resolution").empty());
  EXPECT_TRUE(log.with_message("failed to persist profile filters").empty());
}

// The relay holds defaults for a camera it was never told about (not the
// selected one, or after a session reset); a change of one field must not
// write those defaults over what the profile stores.
TEST_F(DeviceSettingsTest, OnlyTheFieldsARequestGivesAreWrittenIntoTheProfile) {
  auto camera = desk_camera("1280x720");
  camera.frame_rate = "60";
  camera.background_mode = "blur";
  camera.background_color = "#112233";
  camera.background_blur = 12;
  ASSERT_TRUE(profile::save_camera(state->profiles, "default", camera).value());
  const auto stored = camera_of(state->profiles, "desk");
  const std::string file = velto::testing::read_file(state->profiles.path);
  auto phone = owns("desk");

  for (const char* body : {R"({"microphone_enabled":false})", R"({"system_audio_enabled":true,"max_width":640})",
                           R"({"resolution":null,"background_mode":null})"}) {
    EXPECT_EQ(post("/api/device/desk/settings", phone, body).status, 204) << body;
    EXPECT_EQ(camera_of(state->profiles, "desk"), stored) << body;
    EXPECT_EQ(velto::testing::read_file(state->profiles.path), file) << body;
  }

  EXPECT_EQ(post("/api/device/desk/settings", phone, R"({"frame_rate":"30","background_blur":20})").status, 204);
  auto written = camera_of(state->profiles, "desk");
  auto want = stored;
  want.frame_rate = "30";
  want.background_blur = 20;
  EXPECT_EQ(written, want);
  ASSERT_TRUE(profile::flush_profiles(state->profiles));
  EXPECT_EQ(camera_of(profile::load_profile_store(state->profiles.path).value(), "desk"), want);
}

// Set a blur, restart, toggle the microphone: the blur is still stored, and
// the phone is asked for it again right after the restart.
TEST_F(DeviceSettingsTest, StoredEffectsSurviveARestartAndALaterToggle) {
  auto camera = desk_camera();
  ASSERT_TRUE(profile::save_camera(state->profiles, "default", camera).value());
  auto phone = owns("desk");
  ASSERT_EQ(post("/api/device/desk/settings", phone,
                 R"({"resolution":"1280x720","background_mode":"blur","background_color":"#112233","background_blur":12})")
                .status,
            204);

  ASSERT_TRUE(profile::flush_profiles(state->profiles));  // what a clean exit does
  start();  // a new state from the same files
  const std::string seeded =
      R"({"resolution":"1280x720","frame_rate":"auto","microphone_enabled":true,"system_audio_enabled":false,"background_mode":"blur","background_color":"#112233","background_blur":12,"beauty_strength":0,"avatar_id":"none","max_width":null,"max_height":null})";
  EXPECT_EQ(get("/api/device/desk/settings", phone).body, seeded);
  ASSERT_EQ(post("/api/device/desk/settings", phone, R"({"microphone_enabled":false})").status, 204);
  auto kept = camera_of(state->profiles, "desk");
  EXPECT_EQ(kept.background_mode, "blur");
  EXPECT_EQ(kept.background_color, "#112233");
  EXPECT_EQ(kept.background_blur, 12);
  EXPECT_EQ(kept.resolution, "1280x720");

  ASSERT_TRUE(profile::flush_profiles(state->profiles));
  start();
  auto answered = get("/api/device/desk/settings", phone).body;
  EXPECT_NE(answered.find(R"("background_mode":"blur","background_color":"#112233","background_blur":12)"),
            std::string::npos)
      << answered;
}

TEST_F(DeviceSettingsTest, AFailedProfileWriteIsLoggedAndTheChangeStillHolds) {
  auto camera = desk_camera();
  ASSERT_TRUE(profile::save_camera(state->profiles, "default", camera).value());
  // A folder in the file's place makes every write fail, also for root.
  std::filesystem::remove(state->profiles.path);
  std::filesystem::create_directories(state->profiles.path / "in-the-way");
  Reply r = post("/api/device/desk/settings", owns("desk"), R"({"resolution":"1280x720","background_mode":"blur"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(state->signaling->desired_settings("desk").value().resolution, "1280x720");
  EXPECT_EQ(camera_of(state->profiles, "desk").resolution, "1280x720") << "memory holds it";
  // The file is written within a second of the last write.
  for (int i = 0; i < 3000 && log.with_message("failed to persist profile filters").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const char* message : {"failed to persist profile resolution", "failed to persist profile filters"}) {
    auto events = log.with_message(message);
    ASSERT_EQ(events.size(), 1u) << message;
    EXPECT_EQ(events[0].level, log::Level::warn);
    // The step that failed, and the system's reason beside it.
    EXPECT_EQ(LogCapture::field(events[0], "error"), "failed to write " + state->profiles.path.string()) << message;
    EXPECT_EQ(LogCapture::field(events[0], "cause"), "Is a directory") << message;
  }
}

// The owner of a selected camera repeating its settings at request rate:
// each answer means the relay and the profile in memory hold the change,
// and profiles.json is not rewritten until the interval after its last
// write has passed, however many changes come. An interval no run reaches
// shows that without reading a clock; a flush then writes the last change.
TEST_F(DeviceSettingsTest, RepeatedChangesRewriteTheProfileFileAtMostOnceASecond) {
  profile_write_interval = std::chrono::hours(1);
  start();
  // A whole write: the interval runs from here.
  ASSERT_TRUE(profile::save_camera(state->profiles, "default", desk_camera()).value());
  auto phone = owns("desk");
  auto inode = [&] {
    struct stat info {};
    return ::stat(state->profiles.path.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const ino_t written = inode();
  ASSERT_NE(written, 0u);
  for (int blur = 1; blur <= 30; ++blur) {
    ASSERT_EQ(post("/api/device/desk/settings", phone, R"({"background_blur":)" + std::to_string(blur) + "}").status,
              204);
    EXPECT_EQ(camera_of(state->profiles, "desk").background_blur, blur);
    EXPECT_EQ(inode(), written) << "rewritten within the interval, at blur " << blur;
  }
  EXPECT_EQ(camera_of(profile::load_profile_store(state->profiles.path).value(), "desk").background_blur, 0);
  ASSERT_TRUE(profile::flush_profiles(state->profiles));
  EXPECT_NE(inode(), written);
  EXPECT_EQ(camera_of(profile::load_profile_store(state->profiles.path).value(), "desk").background_blur, 30);
}

TEST_F(DeviceSettingsTest, ConcurrentChangesKeepEachOthersFields) {
  auto phone = owns("cam");
  const std::string bodies[] = {
      R"({"resolution":"1280x720"})", R"({"background_mode":"blur"})", R"({"background_color":"#00ff00"})",
      R"({"system_audio_enabled":true})", R"({"max_height":720})", R"({"frame_rate":"60"})"};
  std::vector<std::thread> writers;
  for (const auto& body : bodies) {
    writers.emplace_back([&, body] {
      Fetch f;
      f.method = "POST";
      f.port = server->port();
      f.target = "/api/device/cam/settings";
      f.headers = {phone[0], "Content-Type: application/json"};
      f.body = body;
      for (const auto& r : http::test::fetch_series(f, 25, nullptr)) EXPECT_EQ(r.status, 204);
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(get("/api/device/cam/settings", phone).body,
            R"({"resolution":"1280x720","frame_rate":"60","microphone_enabled":true,"system_audio_enabled":true,"background_mode":"blur","background_color":"#00ff00","background_blur":0,"beauty_strength":0,"avatar_id":"none","max_width":null,"max_height":720})");
}

}  // namespace
}  // namespace velto::api::test
