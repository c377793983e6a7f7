/*
 * Drives the receiver side of signaling over real connections: who may use the routes, which ids
 * get registered, what is logged and when an idle viewer disappears. A test sends requests as a
 * receiver, with its key or the administrator's cookie, and then checks the effect through the
 * status and receiver lists, the session count and the captured log. The fixture supplies the
 * server, the key and the phone credentials. Where a test needs its own hub, it has to put it in
 * place before serving.
 */
#include <gtest/gtest.h>

#include "relay_fixture.hpp"

namespace velto::api::test {
namespace {

using ReceiverTest = RelayTest;

struct Route {
  std::string method;
  std::string target;
  std::optional<std::string> body;
};

// An empty device gives the short form of the path, without a device part. That form has four
// routes, because the event route is added only when a device is named. GET routes carry no body.
std::vector<Route> receiver_routes(const std::string& device, const std::string& receiver_id) {
  std::string p = device.empty() ? "/api/receiver/" + receiver_id : "/api/receiver/" + device + "/" + receiver_id;
  std::vector<Route> routes = {
      {"GET", p + "/offer", {}},
      {"POST", p + "/answer", description("answer", "a")},
      {"GET", p + "/ice", {}},
      {"POST", p + "/ice", candidate("1")},
  };
  if (!device.empty()) routes.push_back({"POST", p + "/event", R"({"event":"page loaded"})"});
  return routes;
}

TEST_F(ReceiverTest, StrangersAreRefusedAndNothingIsRegisteredOrStored) {
  auto phone = owns("desk");
  // Leaves an offer waiting for "obs", so that the refused calls have something they could read or
  // replace.
  ASSERT_EQ(post("/api/phone/desk/offer/obs", phone, description("offer", "o")).status, 204);
  std::string before = get("/api/status/desk").body;
  std::string other_key = *auth::new_receiver_key();
  // Covers a well-formed key that is not this server's, the right key cut short, the right key
  // with one character too many, an empty value and a made-up administrator cookie. A comparison
  // that accepted a prefix would let one of these through.
  const std::vector<std::string> refused[] = {
      {},
      {"X-Velto-Receiver: " + other_key},
      {"X-Velto-Receiver: " + key.substr(0, 42)},
      {"X-Velto-Receiver: " + key + "A"},
      {"X-Velto-Receiver: "},
      {"Cookie: velto_admin=" + std::string(64, 'a')},
      phone,  // the phone's owner credential is no receiver credential
  };
  // Five routes for each named device and four for the short form, times two ids and seven header
  // sets, make 196 refused requests.
  for (const std::string device : {"desk", "never-seen", ""}) {
    for (const std::string id : {"obs", "viewer-stranger"}) {
      for (const auto& route : receiver_routes(device, id)) {
        for (const auto& headers : refused) {
          Reply r = request(route.method, route.target, headers, route.body);
          EXPECT_EQ(r.status, 401) << route.method << " " << route.target;
          EXPECT_EQ(r.body, "");
        }
      }
    }
  }
  EXPECT_EQ(get("/api/status/desk").body, before);
  EXPECT_EQ(get("/api/receivers").body.find("viewer-stranger"), std::string::npos);
  // The calls to "never-seen" must not have created a session for it.
  EXPECT_EQ(sessions(), 2u);  // "default" and "desk"
  EXPECT_TRUE(log.with_message("receiver event").empty());
  EXPECT_TRUE(log.with_message("receiver registered").empty());
  EXPECT_TRUE(log.with_message("receiver answer received").empty());
}

TEST_F(ReceiverTest, TheKeyAndTheAdministratorCookieBothGrantAccess) {
  auto cookie = admin();
  // The key alongside a stranger's cookie is enough; so is the cookie alone.
  std::vector<std::string> both = receiver();
  both.push_back("Cookie: velto_admin=nonsense");
  // The key alone, the cookie alone, and the key next to a worthless cookie, which must not spoil
  // it.
  for (const auto& headers : {receiver(), cookie, both}) {
    for (const auto& route : receiver_routes("desk", "viewer-1")) {
      Reply r = request(route.method, route.target, headers, route.body);
      EXPECT_EQ(r.status, route.method == "GET" ? 200 : 204) << route.method << " " << route.target;
    }
  }
  // The header name is matched in any case; over HTTP/2 too.
  Reply h2 = request("GET", "/api/receiver/desk/obs/offer", {"x-velto-receiver: " + key}, {}, Transport::h2c);
  EXPECT_EQ(h2.status, 200);
  // "null" is the answer when no offer is waiting; it is not an error.
  EXPECT_EQ(h2.body, "null");
}

TEST_F(ReceiverTest, ReadingTheOfferRegistersOnlyAcceptedIds) {
  EXPECT_EQ(get("/api/receiver/fresh/viewer-123/offer", receiver()).body, "null");
  // Only the viewer is logged as registered. "obs" is in the list below without having asked for
  // anything.
  EXPECT_EQ(log.with_message("receiver registered").size(), 1u);
  // Ids are matched with their case, and a viewer id needs the dash and something after it. Reads
  // with a wrong id look like an empty mailbox, with "null" and "[]", while writes answer 404.
  for (std::string id : {"foo", "OBS", "Viewer-1", "viewer"}) {
    Reply r = get("/api/receiver/fresh/" + id + "/offer", receiver());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(get("/api/receiver/fresh/" + id + "/ice", receiver()).body, "[]");
    EXPECT_EQ(post("/api/receiver/fresh/" + id + "/answer", receiver(), description("answer", "a")).status, 404);
    EXPECT_EQ(post("/api/receiver/fresh/" + id + "/ice", receiver(), candidate("1")).status, 404);
  }
  auto rows = get("/api/receivers/fresh").body;
  EXPECT_TRUE(rows.starts_with(R"([{"id":"obs",)"));
  EXPECT_NE(rows.find(R"({"id":"viewer-123","label":"Viewer","priority":50,)"), std::string::npos);
  for (std::string id : {"foo", "OBS", "Viewer-1", "viewer"}) {
    EXPECT_EQ(rows.find(R"("id":")" + id + "\""), std::string::npos) << id;
  }

  // An answer creates the viewer it names; the ICE read does not.
  EXPECT_EQ(get("/api/receiver/fresh/viewer-ghost/ice", receiver()).body, "[]");
  EXPECT_EQ(post("/api/receiver/fresh/viewer-9/answer", receiver(), description("answer", "a")).status, 204);
  rows = get("/api/receivers/fresh").body;
  EXPECT_EQ(rows.find("viewer-ghost"), std::string::npos);
  EXPECT_NE(rows.find(R"({"id":"viewer-9","label":"Viewer","priority":50,"has_offer":false,"has_answer":true,)"),
            std::string::npos);
  // The viewer exists by now, so the 422 is about the body alone: an answer without its
  // description text, and a candidate with none of the expected fields.
  EXPECT_EQ(post("/api/receiver/fresh/viewer-9/answer", receiver(), R"({"type":"answer"})").status, 422);
  EXPECT_EQ(post("/api/receiver/fresh/viewer-9/ice", receiver(), R"({"x":1})").status, 422);
}

// The record carries the text whole; the log file's line cuts it.
TEST_F(ReceiverTest, EventsAreLoggedAsEscapedText) {
  // Ends at 5001 bytes: 1667 characters of three bytes, the first multiple of three that is not
  // below 5000.
  std::string long_event;
  while (long_event.size() < 5000) long_event += "\xE3\x81\x82";  // three bytes each
  // The event is what goes into the JSON text, the logged value what comes out of it. In the
  // second case, backslash and n become a real line break, which must stay inside the one field
  // and not start a second record.
  struct Case {
    std::string event;
    std::string logged;
  } cases[] = {
      {"connection state: connected", "connection state: connected"},
      {"line\\n2026-01-01T00:00:00.000000Z  INFO velto: forged", "line\n2026-01-01T00:00:00.000000Z  INFO velto: forged"},
      {long_event, long_event},
  };
  for (const auto& c : cases) {
    log.clear();
    Reply r = post("/api/receiver/My%20Cam/viewer-a%20b/event", receiver(), R"({"event":")" + c.event + "\"}");
    EXPECT_EQ(r.status, 204);
    auto logged = log.with_message("receiver event");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "velto::web");
    EXPECT_EQ(LogCapture::field(logged[0], "device_id"), "My Cam");  // as decoded, not cleaned
    EXPECT_EQ(LogCapture::field(logged[0], "receiver_id"), "viewer-a b");
    EXPECT_EQ(LogCapture::field(logged[0], "event"), c.logged);
    // All values from the request are recorded as text.
    for (const auto& f : logged[0].fields) EXPECT_EQ(f.kind, log::Field::Kind::text) << f.key;
  }
  EXPECT_EQ(sessions(), 1u);  // events touch no session
  log.clear();
  // A number is not converted to text: the body is refused and nothing is logged.
  EXPECT_EQ(post("/api/receiver/desk/obs/event", receiver(), R"({"event":5})").status, 422);
  EXPECT_TRUE(log.with_message("receiver event").empty());
}

TEST_F(ReceiverTest, AViewerThatStopsAskingLeavesTheListButObsStays) {
  // Shared with the hub, which may outlive this body by a little.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // Moving this value moves the time the hub sees, so the test passes an hour without waiting.
  auto& now = *clock;
  // The new hub has to be in the state before serve() is called, and the phone is paired only
  // after that.
  state->signaling = std::make_shared<signaling::SignalingHub>(signaling::HubOptions{
      .viewer_idle_limit = std::chrono::seconds(30), .clock = [clock] { return *clock; }});
  serve();
  auto phone = owns("desk");
  ASSERT_EQ(get("/api/receiver/desk/viewer-open/offer", receiver()).status, 200);
  ASSERT_EQ(get("/api/receiver/desk/viewer-closed/offer", receiver()).status, 200);
  ASSERT_EQ(post("/api/phone/desk/offer/viewer-closed", phone, description("offer", "o")).status, 204);
  // Eight rounds of five seconds make 40. "viewer-open" is never idle for more than 5 seconds,
  // while "viewer-closed" last asked at 0 and passes the limit of 30 on the way.
  for (int second = 0; second < 40; second += 5) {
    now += std::chrono::seconds(5);
    ASSERT_EQ(get("/api/receiver/desk/viewer-open/offer", receiver()).status, 200);
    // The phone keeps polling the closed tab's answer; that does not keep it.
    ASSERT_EQ(get("/api/phone/desk/answer/viewer-closed", phone).status, 200);
  }
  auto rows = get("/api/receivers/desk").body;
  EXPECT_TRUE(rows.starts_with(R"([{"id":"obs",)"));
  EXPECT_NE(rows.find("viewer-open"), std::string::npos);
  EXPECT_EQ(rows.find("viewer-closed"), std::string::npos) << rows;
  // Now "viewer-open" has gone quiet too. Only "obs" is left, with no offer, answer or candidates.
  now += std::chrono::hours(1);
  EXPECT_EQ(get("/api/receivers/desk").body,
            R"([{"id":"obs","label":"OBS","priority":100,"has_offer":false,"has_answer":false,"phone_ice_count":0,"receiver_ice_count":0}])");
}

}  // namespace
}  // namespace velto::api::test
