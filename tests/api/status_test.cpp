/*
 * Reads the status and the receiver list over a loopback server and compares them with exact JSON,
 * then checks who may reset a session. The fixture builds a new state and server before each test,
 * so every test begins with the "default" session alone. The expected bodies are composed from the
 * constants and helper below, which makes key order and null fields part of what is checked.
 * Phones, receivers and the administrator act through header lists made by the fixture.
 */
#include <gtest/gtest.h>

#include "relay_fixture.hpp"

namespace velto::api::test {
namespace {

const std::string fresh_obs_row =
    R"({"id":"obs","label":"OBS","priority":100,"has_offer":false,"has_answer":false,"phone_ice_count":0,"receiver_ice_count":0})";
const std::string default_settings =
    R"({"resolution":"","frame_rate":"","microphone_enabled":true,"system_audio_enabled":false,"background_mode":"","background_color":"","background_blur":0,"beauty_strength":0,"avatar_id":"","max_width":null,"max_height":null})";

// The id and event text are inserted without JSON escaping, so callers pass the id in its cleaned
// form, such as My-Cam for the path My%20Cam. The result fits only a session without phone,
// viewers or a held .local name.
std::string fresh_status(const std::string& device, const std::string& last_event) {
  return R"({"device_id":")" + device +
         R"(","phone_connected":false,"phone_metadata":null,"phone_capabilities":null,"desired_settings":)" +
         default_settings + R"(,"receivers":[)" + fresh_obs_row + R"(],"last_event":")" + last_event +
         R"(","mdns_advertised":false})";
}

using StatusTest = RelayTest;

TEST_F(StatusTest, ReadsAnswerWhatANewSessionHoldsWithoutMakingOne) {
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/receivers", "[" + fresh_obs_row + "]"},
      {"/api/receivers/desk", "[" + fresh_obs_row + "]"},
      {"/api/status/desk", fresh_status("desk", "WebRTC signaling is waiting for a phone.")},
      // The path id is cleaned; letter case stays.
      {"/api/status/My%20Cam", fresh_status("My-Cam", "WebRTC signaling is waiting for a phone.")},
      {"/api/status/Desk", fresh_status("Desk", "WebRTC signaling is waiting for a phone.")},
      {"/api/status/cam-screen", fresh_status("cam-screen", "WebRTC signaling is waiting for a phone.")},
  };
  for (const auto& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.headers["content-type"], "application/json") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The reads above named four devices without a session, and none of them may have created one.
  EXPECT_EQ(sessions(), 1u);  // only "default"

  // Ids that clean to nothing name "default", the session of the routes without an id.
  for (std::string target : {"/api/status", "/api/status/---", "/api/status/default", "/api/status/%E3%81%82"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_TRUE(r.body.starts_with(R"({"device_id":"default",)")) << target << " " << r.body;
  }
  // %FF is not valid UTF-8 and is refused, whereas %E3%81%82 above is a valid character that
  // merely cleans to nothing.
  EXPECT_EQ(get("/api/status/%FF").status, 400);
}

// Whatever the device, the status says whether this PC's .local name is
// held now: the dashboard reads it to order its addresses.
TEST_F(StatusTest, TheStatusCarriesWhetherTheLocalNameIsHeld) {
  // The test keeps its own reference to the advertisement it hands to the publisher, so it can
  // change the phase while the server runs.
  auto advertisement = std::make_shared<mdns::Advertisement>();
  ASSERT_TRUE(state::replace_mdns_publisher(
      *state, mdns::MdnsPublisher("Velto #2._https._tcp.local.", nullptr, advertisement)));
  using Phase = mdns::Advertisement::Phase;
  // A name still being probed already counts as held; only the lost phase reports false.
  for (auto [phase, held] : {std::pair{Phase::probing, true}, std::pair{Phase::established, true},
                             std::pair{Phase::lost, false}}) {
    // The publisher is not replaced between phases, so each status must read the phase at the time
    // of the request.
    advertisement->set(phase);
    for (std::string target : {"/api/status", "/api/status/desk-screen"})
      EXPECT_TRUE(get(target).body.ends_with(held ? R"(","mdns_advertised":true})" : R"(","mdns_advertised":false})"))
          << target << " " << static_cast<int>(phase);
  }
  ASSERT_TRUE(state::replace_mdns_publisher(*state, std::nullopt));
  EXPECT_TRUE(get("/api/status").body.ends_with(R"(,"mdns_advertised":false})"));
}

TEST_F(StatusTest, ObsIsListedFirstThenTheViewers) {
  // Asking for an offer with the receiver key is enough to list a viewer. They arrive as 3, 1, 2,
  // but the checks below fix only the place of OBS, not the order among the viewers.
  for (std::string viewer : {"viewer-3", "viewer-1", "viewer-2"}) {
    ASSERT_EQ(get("/api/receiver/desk/" + viewer + "/offer", receiver()).status, 200);
  }
  Reply r = get("/api/receivers/desk");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("[" + fresh_obs_row + ",")) << r.body;
  for (std::string viewer : {"viewer-1", "viewer-2", "viewer-3"}) {
    EXPECT_NE(r.body.find(R"({"id":")" + viewer + R"(","label":"Viewer","priority":50,)"), std::string::npos);
  }
  // The status holds the same list.
  EXPECT_NE(get("/api/status/desk").body.find(R"("receivers":)" + r.body + ","), std::string::npos);
}

TEST_F(StatusTest, OnlyTheAdministratorResetsASession) {
  auto phone = owns("desk");
  // A viewer, an offer and metadata give the session something to lose, so both a wrongly accepted
  // reset and an incomplete one would show.
  ASSERT_EQ(get("/api/receiver/desk/viewer-1/offer", receiver()).status, 200);
  ASSERT_EQ(post("/api/phone/desk/offer/viewer-1", phone, description("offer", "o")).status, 204);
  ASSERT_EQ(post("/api/phone/desk/metadata", phone, metadata_body).status, 204);
  std::string before = get("/api/status/desk").body;
  std::string default_before = get("/api/status").body;

  // The phone and receiver headers are valid proofs elsewhere, but neither gives the right to
  // reset, not even to the phone that owns the device.
  const std::vector<std::string> refused[] = {
      {},
      {"Cookie: velto_admin=not-a-session"},
      {"Cookie: velto_admin=" + std::string(64, 'A')},
      {"Cookie: velto_admin=\xC3\xA9"},  // a byte above 126 makes the header count as absent
      phone,
      receiver(),
  };
  for (const auto& headers : refused) {
    EXPECT_EQ(post("/api/session/reset/desk", headers).status, 401);
    EXPECT_EQ(post("/api/session/reset", headers).status, 401);
    EXPECT_EQ(post("/api/session/reset/never-seen", headers).status, 401);
  }
  EXPECT_EQ(get("/api/status/desk").body, before);
  EXPECT_EQ(get("/api/status").body, default_before);
  // These are "default" and "desk": the refused resets of "never-seen" made no session.
  EXPECT_EQ(sessions(), 2u);

  // This first call to admin() sets the password and signs in; later calls reuse the cookie.
  Reply r = post("/api/session/reset/desk", admin());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  // The whole status is fresh again except for the event text: viewer, offer and metadata are
  // gone.
  EXPECT_EQ(get("/api/status/desk").body, fresh_status("desk", "Session reset. Scan the phone QR again."));
  // Eighteen refused resets, six header sets on three paths, logged nothing under this message;
  // only the accepted one did.
  EXPECT_EQ(log.with_message("session reset").size(), 1u);

  // A device without a session gets one with the reset text.
  EXPECT_EQ(post("/api/session/reset/My%20Cam", admin()).status, 204);
  EXPECT_EQ(get("/api/status/My-Cam").body, fresh_status("My-Cam", "Session reset. Scan the phone QR again."));
  EXPECT_EQ(post("/api/session/reset", admin()).status, 204);
  EXPECT_TRUE(get("/api/status").body.ends_with(
      R"("last_event":"Session reset. Scan the phone QR again.","mdns_advertised":false})"));
}

}  // namespace
}  // namespace velto::api::test
