/*
 * Exercises the relay over HTTP the way a phone and a receiver page would, then checks the
 * replies, the session count, the status text and the captured log. In the usual path the phone
 * posts an offer and candidates with its owner header, the receiver polls them and answers, and
 * the phone reads the answer back. State lives in the fixture's server, so the requests within a
 * test build on each other. A viewer has to poll its offer before the phone can post to it, while
 * "obs" needs no such step. Some tests call the signaling object directly to fill the relay to its
 * limits before they go back to HTTP.
 */
#include <gtest/gtest.h>

#include <thread>

#include "config/settings_store.hpp"
#include "relay_fixture.hpp"

namespace velto::api::test {
namespace {

using PhoneTest = RelayTest;

// One request of the table below, handed field by field to request(). An empty body optional
// stands for a request without a body, which differs from one with an empty string.
struct Route {
  std::string method;
  std::string target;
  std::optional<std::string> body;
};

// Every route that needs the owner of the device "desk" (or of "default").
std::vector<Route> owner_routes(const std::string& device) {
  // An empty device selects the short routes: "desk" gives "/api/phone/desk/offer/obs", while ""
  // gives "/api/phone/offer/obs".
  std::string p = device.empty() ? "/api/phone" : "/api/phone/" + device;
  std::vector<Route> routes = {
      {"POST", p + "/offer/obs", description("offer", "o")},
      {"GET", p + "/answer/obs", {}},
      {"GET", p + "/ice/obs", {}},
      {"POST", p + "/ice/obs", candidate("1")},
      {"POST", p + "/preview-ready", {}},
      {"POST", p + "/metadata", metadata_body},
  };
  // Capabilities are listed for the form with a device id alone, so "desk" yields seven routes and
  // "" yields six.
  if (!device.empty()) routes.push_back({"POST", p + "/capabilities", capabilities_body});
  return routes;
}

// Crosses 20 routes (7 for "desk", 7 for "never-seen", 6 without an id) with 6 header sets, which
// makes 120 requests. An unknown device has to answer exactly as a claimed one does, so the reply
// does not tell a caller which devices exist.
TEST_F(PhoneTest, EveryRouteButTheStartupEventNeedsTheOwner) {
  owns("desk");
  // The sets are no header at all, another credential, the right one with a byte appended, the
  // right one with two bytes swapped for a two-byte UTF-8 character, the receiver key in its own
  // header, and an empty value. The swap keeps the length unchanged, so a length check alone could
  // not refuse it. It needs a credential of at least 22 bytes, because substr(22) throws on a
  // shorter one.
  const std::vector<std::string> refused[] = {
      {},
      {"X-Velto-Owner: " + other_credential},
      {"X-Velto-Owner: " + phone_credential + "x"},
      {"X-Velto-Owner: " + phone_credential.substr(0, 20) + "\xC3\xA9" + phone_credential.substr(22)},
      {"X-Velto-Receiver: " + key},
      {"X-Velto-Owner: "},
  };
  for (const std::string device : {"desk", "never-seen", ""}) {
    for (const auto& route : owner_routes(device)) {
      for (const auto& headers : refused) {
        Reply r = request(route.method, route.target, headers, route.body);
        EXPECT_EQ(r.status, 401) << route.method << " " << route.target;
        EXPECT_EQ(r.body, "");
      }
    }
  }
  // Nothing was stored and no session made: "never-seen" has none.
  EXPECT_EQ(sessions(), 1u);
  // The log is checked as well, since an offer that was refused but still logged as received would
  // show that the handler ran past the owner check.
  EXPECT_TRUE(log.with_message("phone offer received").empty());
}

// "desk" is never claimed here and no owner header is sent, so a handler that checked the owner
// first would answer 401. Getting the body's own error proves the order of the two checks.
TEST_F(PhoneTest, BodiesAreRefusedBeforeTheOwnerIsLookedAt) {
  // The status separates three failures: 415 for a content type other than JSON, 400 for text that
  // does not parse, and 422 for JSON that parses but has the wrong fields or types.
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
    long status;
  } cases[] = {
      {"/api/phone/desk/offer/obs", "application/json", R"({"type":"offer"})", 422},
      {"/api/phone/offer/obs", "text/plain", description("offer", "o"), 415},
      {"/api/phone/desk/ice/obs", "application/json", R"({"cand":1})", 422},
      {"/api/phone/desk/ice/obs", "application/json", R"({"candidate":)", 400},
      {"/api/phone/desk/metadata", "application/json", R"({"camera_label":1})", 422},
      {"/api/phone/desk/capabilities", "text/plain", capabilities_body, 415},
  };
  for (const auto& c : cases) {
    Fetch f;
    f.method = "POST";
    f.port = server->port();
    f.target = c.target;
    // Assigning the whole list leaves the content type as the one header given here, which keeps
    // the owner credential out of the request.
    f.headers = {"Content-Type: " + c.content_type};
    f.body = c.body;
    EXPECT_EQ(http::test::fetch(f).status, c.status) << c.target << " " << c.body;
  }
  EXPECT_EQ(sessions(), 1u);
}

// Runs one full negotiation twice against the same "desk" session, first with the receiver's
// headers and then with the admin's, to show that either may act as a viewer.
TEST_F(PhoneTest, APhoneAndAReceiverNegotiateThroughTheRelay) {
  auto phone = owns("desk");
  // The receiver page announces itself by polling its offer.
  for (const auto& page : {receiver(), admin()}) {
    // Each pass needs an id of its own. With a shared id the second pass would find the offer left
    // by the first, and the check for "null" below would fail.
    std::string viewer = page == receiver() ? "viewer-key" : "viewer-dashboard";
    // This poll has a side effect: it registers the viewer, which is why the receivers list shows
    // the id right after. With no offer stored yet the body is the JSON text null and the status
    // is still 200.
    Reply first = get("/api/receiver/desk/" + viewer + "/offer", page);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "null");
    EXPECT_NE(get("/api/receivers/desk").body.find(R"("id":")" + viewer + "\""), std::string::npos);

    EXPECT_EQ(post("/api/phone/desk/offer/" + viewer, phone, description("offer", "v=0 phone")).status, 204);
    EXPECT_EQ(post("/api/phone/desk/ice/" + viewer, phone, candidate(R"({"candidate":"c1","sdpMid":"0"})")).status,
              204);
    // A null candidate is WebRTC's mark for the end of gathering. It has to be kept as an entry of
    // its own, so the list read below has two elements and not one.
    EXPECT_EQ(post("/api/phone/desk/ice/" + viewer, phone, candidate("null")).status, 204);

    Reply offer = get("/api/receiver/desk/" + viewer + "/offer", page);
    EXPECT_EQ(offer.body, description("offer", "v=0 phone"));
    EXPECT_EQ(offer.headers["content-type"], "application/json");
    EXPECT_EQ(get("/api/receiver/desk/" + viewer + "/offer", page).body, offer.body);  // not consumed
    // The expected text fixes the order of arrival too: "c1" first, then the null entry.
    EXPECT_EQ(get("/api/receiver/desk/" + viewer + "/ice", page).body,
              R"([{"candidate":{"candidate":"c1","sdpMid":"0"}},{"candidate":null}])");

    // From here the direction turns. What the receiver posts comes out at the phone's answer and
    // ice routes, and each side reads the other's candidates, not its own.
    EXPECT_EQ(post("/api/receiver/desk/" + viewer + "/answer", page, description("answer", "v=0 pc")).status, 204);
    EXPECT_EQ(post("/api/receiver/desk/" + viewer + "/ice", page, candidate(R"("r1")")).status, 204);
    EXPECT_EQ(get("/api/phone/desk/answer/" + viewer, phone).body, description("answer", "v=0 pc"));
    EXPECT_EQ(get("/api/phone/desk/ice/" + viewer, phone).body, R"([{"candidate":"r1"}])");
    // The counts follow from the posts above: two phone candidates ("c1" and null) and one from
    // the receiver ("r1"). Matching one long fragment also fixes the order of the keys in the
    // status text.
    EXPECT_NE(get("/api/status/desk").body.find(R"("id":")" + viewer +
                                                 R"(","label":"Viewer","priority":50,"has_offer":true,"has_answer":true,"phone_ice_count":2,"receiver_ice_count":1})"),
              std::string::npos);

    // A new offer drops the answer and both candidate lists.
    EXPECT_EQ(post("/api/phone/desk/offer/" + viewer, phone, description("offer", "v=0 again")).status, 204);
    // These reads prove the reset on both sides. An answer or candidate kept from the earlier
    // offer would be applied to a connection it does not belong to.
    EXPECT_EQ(get("/api/phone/desk/answer/" + viewer, phone).body, "null");
    EXPECT_EQ(get("/api/phone/desk/ice/" + viewer, phone).body, "[]");
    EXPECT_EQ(get("/api/receiver/desk/" + viewer + "/ice", page).body, "[]");
    EXPECT_EQ(get("/api/receiver/desk/" + viewer + "/offer", page).body, description("offer", "v=0 again"));
  }
  // The last write of the loop was the second offer of the second pass, and the reads after it
  // leave the event alone, so the text names viewer-dashboard.
  auto status = get("/api/status/desk").body;
  EXPECT_NE(status.find(R"("phone_connected":true)"), std::string::npos);
  EXPECT_TRUE(status.ends_with(R"("last_event":"Phone offer received for viewer-dashboard.","mdns_advertised":false})")) << status;
}

TEST_F(PhoneTest, ReceiverIdsAreTakenExactlyAsDecoded) {
  auto phone = owns("desk");
  // None of these is "obs" or begins with "viewer-" in that exact case: "viewer" lacks the hyphen
  // and "xobs" merely ends in the right letters. Writes get 404, while reads answer as if the
  // receiver were empty.
  for (std::string id : {"foo", "OBS", "Obs", "viewer", "Viewer-1", "xobs"}) {
    EXPECT_EQ(post("/api/phone/desk/offer/" + id, phone, description("offer", "o")).status, 404) << id;
    EXPECT_EQ(post("/api/phone/desk/ice/" + id, phone, candidate("1")).status, 404) << id;
    EXPECT_EQ(get("/api/phone/desk/answer/" + id, phone).body, "null") << id;
    EXPECT_EQ(get("/api/phone/desk/ice/" + id, phone).body, "[]") << id;
  }
  // Reading never creates a receiver.
  EXPECT_EQ(get("/api/phone/desk/answer/viewer-ghost", phone).body, "null");
  // The same ghost id is looked up in the receivers list next, because a read that created an
  // entry would let a phone add viewers just by asking.
  EXPECT_EQ(get("/api/phone/desk/ice/viewer-ghost", phone).body, "[]");
  EXPECT_EQ(get("/api/receivers/desk").body.find("viewer-ghost"), std::string::npos);
  // The phone reaches only viewers that announced themselves.
  EXPECT_EQ(post("/api/phone/desk/offer/viewer-a%20b", phone, description("offer", "o")).status, 404);
  EXPECT_EQ(post("/api/phone/desk/ice/viewer-a%20b", phone, candidate("1")).status, 404);
  // Decoded, not cleaned: the space stays.
  ASSERT_EQ(get("/api/receiver/desk/viewer-a%20b/offer", receiver()).status, 200);
  // The very request that got 404 a few lines up now gets 204. The poll in between is the one
  // difference.
  EXPECT_EQ(post("/api/phone/desk/offer/viewer-a%20b", phone, description("offer", "o")).status, 204);
  EXPECT_NE(get("/api/receivers/desk").body.find(R"("id":"viewer-a b")"), std::string::npos);
  // The bare prefix with nothing after the hyphen counts as a valid viewer id.
  ASSERT_EQ(get("/api/receiver/desk/viewer-/offer", receiver()).status, 200);
  EXPECT_EQ(post("/api/phone/desk/offer/viewer-", phone, description("offer", "o")).status, 204);
}

// A path id gives two names. The cleaned id picks the session, and the same id with one source
// suffix taken off picks the device whose credential is required.
TEST_F(PhoneTest, PathIdsNameTheSessionAndTheirBaseDeviceNamesTheOwner) {
  // "cam-screen" keeps its own session but asks for the owner of "cam". One suffix is removed, not
  // all of them, so "desk-screen-screen" belongs to "desk-screen". "My%20Cam" decodes to "My Cam"
  // and is cleaned to "My-Cam", and "----" leaves nothing usable and falls back to "default".
  struct Case {
    std::string path_id;
    std::string owner;  // whose credential the route wants
    std::string session;
  } cases[] = {
      {"cam", "cam", "cam"},
      {"cam-screen", "cam", "cam-screen"},
      {"cam-avatar", "cam", "cam-avatar"},
      {"desk-screen-screen", "desk-screen", "desk-screen-screen"},
      {"My%20Cam", "My-Cam", "My-Cam"},
      {"----", "default", "default"},
      {"default", "default", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_id);
    // Built from the owner name so that cases sharing an owner, such as the three for "cam",
    // register the same value again. The "default" value is spelled out once more after the loop
    // and must match this pattern.
    std::string credential = "credential-of-" + c.owner + "-0123456789abcdef0123";
    auto owner = owns(c.owner, credential);
    std::string sdp = "for " + c.path_id;
    // No receiver has polled this session yet, so the 204 also shows that "obs" can be addressed
    // from the start.
    EXPECT_EQ(post("/api/phone/" + c.path_id + "/offer/obs", owner, description("offer", sdp)).status, 204);
    EXPECT_EQ(get("/api/receiver/" + c.session + "/obs/offer", receiver()).body, description("offer", sdp));
    // The wrong device's owner is refused.
    EXPECT_EQ(post("/api/phone/" + c.path_id + "/offer/obs", {"X-Velto-Owner: " + other_credential},
                   description("offer", "x"))
                  .status,
              401);
  }
  // The routes without an id act on "default" and check its owner.
  auto owner = std::vector<std::string>{"X-Velto-Owner: credential-of-default-0123456789abcdef0123"};
  // The loop left "for default" in this session. Reading "plain" through both receiver forms shows
  // that the short route replaced that offer in the same session and did not open another.
  EXPECT_EQ(post("/api/phone/offer/obs", owner, description("offer", "plain")).status, 204);
  EXPECT_EQ(get("/api/receiver/default/obs/offer", receiver()).body, description("offer", "plain"));
  EXPECT_EQ(get("/api/receiver/obs/offer", receiver()).body, description("offer", "plain"));
  // The answer travels the opposite way, in through the short receiver route and out through both
  // phone forms.
  EXPECT_EQ(post("/api/receiver/obs/answer", receiver(), description("answer", "a")).status, 204);
  EXPECT_EQ(get("/api/phone/default/answer/obs", owner).body, description("answer", "a"));
  EXPECT_EQ(get("/api/phone/answer/obs", owner).body, description("answer", "a"));
}

// Fills the offer, the answer and both candidate lists for three receivers, then checks that one
// preview-ready call empties them while the receivers stay listed.
TEST_F(PhoneTest, PreviewReadyClearsStaleNegotiationButKeepsTheReceivers) {
  auto phone = owns("desk");
  // The poll comes first in each round because the two viewers would otherwise get 404 for their
  // offers.
  for (std::string id : {"obs", "viewer-1", "viewer-2"}) {
    ASSERT_EQ(get("/api/receiver/desk/" + id + "/offer", receiver()).status, 200);
    ASSERT_EQ(post("/api/phone/desk/offer/" + id, phone, description("offer", id)).status, 204);
    ASSERT_EQ(post("/api/phone/desk/ice/" + id, phone, candidate("1")).status, 204);
    ASSERT_EQ(post("/api/receiver/desk/" + id + "/answer", receiver(), description("answer", id)).status, 204);
    ASSERT_EQ(post("/api/receiver/desk/" + id + "/ice", receiver(), candidate("2")).status, 204);
  }
  // A body, if any, is ignored.
  Reply r = request("POST", "/api/phone/desk/preview-ready", phone, std::string("not json"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(get("/api/receiver/desk/obs/offer", receiver()).body, "null");
  EXPECT_EQ(get("/api/receiver/desk/obs/ice", receiver()).body, "[]");
  auto rows = get("/api/receivers/desk").body;
  for (std::string id : {"obs", "viewer-1", "viewer-2"}) {
    EXPECT_NE(rows.find(R"("id":")" + id + R"(",)"), std::string::npos) << id;
  }
  // The rows carry their offer and answer flags as booleans, so the absence of the word "true"
  // covers all three receivers at once.
  EXPECT_EQ(rows.find("true"), std::string::npos) << rows;
  // Each receiver had one phone candidate before the call, so a count of 1 here would be a
  // leftover.
  EXPECT_EQ(rows.find("\"phone_ice_count\":1"), std::string::npos) << rows;
  auto status = get("/api/status/desk").body;
  EXPECT_TRUE(status.ends_with(R"("last_event":"Camera preview is ready. Stale sessions cleared.","mdns_advertised":false})")) << status;

  // The short route acts on "default", so it is refused without a header and accepted once that
  // device has an owner.
  EXPECT_EQ(post("/api/phone/preview-ready").status, 401);
  EXPECT_EQ(post("/api/phone/preview-ready", owns("default")).status, 204);
}

// No offer is posted in this test, so the connected flag can come from the reports alone.
TEST_F(PhoneTest, ReportsReplaceTheStoredOnesAndMarkThePhoneConnected) {
  auto phone = owns("desk");
  EXPECT_EQ(post("/api/phone/desk/metadata", phone, metadata_body).status, 204);
  auto status = get("/api/status/desk").body;
  // The fragment runs from the connected flag to the capabilities, which are still null at this
  // point. It shows that a metadata report does not fill in the other report.
  EXPECT_NE(status.find(R"("phone_connected":true,"phone_metadata":)" + metadata_written +
                        R"(,"phone_capabilities":null,)"),
            std::string::npos)
      << status;
  EXPECT_TRUE(status.ends_with(R"("last_event":"Camera metadata updated.","mdns_advertised":false})"));
  EXPECT_EQ(post("/api/phone/desk/capabilities", phone, capabilities_body).status, 204);
  status = get("/api/status/desk").body;
  EXPECT_NE(status.find(R"("phone_capabilities":)" + capabilities_written), std::string::npos) << status;
  EXPECT_TRUE(status.ends_with(R"("last_event":"Camera capabilities updated.","mdns_advertised":false})"));
  // The screen source is a session of its own with the same owner.
  EXPECT_EQ(post("/api/phone/desk-screen/metadata", phone, metadata_body).status, 204);
  EXPECT_NE(get("/api/status/desk-screen").body.find(R"("phone_connected":true)"), std::string::npos);
  // The short metadata route and the status route without an id both resolve to "default", so the
  // report posted through one is read through the other.
  EXPECT_EQ(post("/api/phone/metadata", owns("default"), metadata_body).status, 204);
  EXPECT_NE(get("/api/status").body.find(R"("phone_metadata":)" + metadata_written), std::string::npos);
}

// Covers the one phone route here that takes no credential: its length limits, what it logs, and
// the status text it leaves behind.
TEST_F(PhoneTest, StartupEventsNeedNoCredentialAndStayWithinTheirLimits) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string detail_81_chars;
  // 81 characters would pass a limit of 160 characters, but at two bytes each they make 162 bytes.
  // The refusal shows that the limit counts bytes.
  for (int i = 0; i < 81; ++i) detail_81_chars += two_byte;
  struct Case {
    std::string phase;
    std::string detail;
    long status;
  } cases[] = {
      {std::string(64, 'p'), std::string(160, 'd'), 204},
      {std::string(65, 'p'), "", 400},
      {"boot", std::string(161, 'd'), 400},
      {"boot", detail_81_chars, 400},  // 81 characters, 162 bytes
      {"camera-permission-failed", "", 204},
  };
  for (const auto& c : cases) {
    // Taken before the post so that a refused event can be compared with the complete status text,
    // last event included. The post uses "My%20Cam" and the status "My-Cam", which ties the two
    // spellings to one session.
    std::string before = get("/api/status/My-Cam").body;
    // Cleared after the status read and right before the post, so a count of one record belongs to
    // this event and not to an earlier case.
    log.clear();
    Reply r = post("/api/phone/My%20Cam/client-event", {},
                   R"({"phase":")" + c.phase + R"(","detail":")" + c.detail + R"("})");
    EXPECT_EQ(r.status, c.status) << c.phase.size() << "/" << c.detail.size();
    EXPECT_EQ(r.body, "");
    auto logged = log.with_message("phone startup event");
    if (c.status == 400) {
      EXPECT_TRUE(logged.empty());
      EXPECT_EQ(get("/api/status/My-Cam").body, before);
      continue;
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "velto::web");
    EXPECT_TRUE(logged[0].limited) << "no credential needed";
    EXPECT_EQ(LogCapture::field(logged[0], "device_id"), "My-Cam");
    EXPECT_EQ(LogCapture::field(logged[0], "phase"), c.phase);
    // An empty detail drops the parentheses too: "Phone startup: camera-permission-failed." as
    // opposed to "Phone startup: ppp (ddd)." with both parts present.
    std::string text = c.detail.empty() ? "Phone startup: " + c.phase + "."
                                        : "Phone startup: " + c.phase + " (" + c.detail + ").";
    EXPECT_TRUE(get("/api/status/My-Cam").body.ends_with(R"("last_event":")" + text + R"(","mdns_advertised":false})"));
  }
  // A phase of the wrong type fails as a malformed body with 422, whereas text of the right type
  // that is too long gets 400 above.
  EXPECT_EQ(post("/api/phone/desk/client-event", {}, R"({"phase":1,"detail":""})").status, 422);
}

TEST_F(PhoneTest, LoggedClientTextCannotForgeLogLines) {
  // In the raw string \n and \r are still JSON escapes. The server's parser turns them into real
  // line breaks, so the handler does receive text that would start a new log line if written out
  // unescaped.
  Reply r = post("/api/phone/desk/client-event", {},
                 R"({"phase":"boot\n2026-01-01T00:00:00.000000Z  INFO velto: forged","detail":"a\r\nb"})");
  ASSERT_EQ(r.status, 204);
  auto logged = log.with_message("phone startup event");
  ASSERT_EQ(logged.size(), 1u);
  // Every client text goes in as an escaped text field, never as shown text.
  for (const auto& f : logged[0].fields) EXPECT_EQ(f.kind, log::Field::Kind::text) << f.key;
}

TEST_F(PhoneTest, AnAcceptedOfferCountsAConnectionForTheClientsNetwork) {
  network::LocalNetwork lan;
  lan.adapters.push_back(network::AdapterCandidate{
      .id = "lo", .network_id = "loopback-net", .name = "lo", .ip = {127, 0, 0, 1}, .netmask = {255, 0, 0, 0}});
  start(lan);
  auto phone = owns("desk");
  // Takes a fresh settings snapshot on each call, because an earlier one would not show later
  // writes. A network without a history entry counts as 0.
  auto count = [&]() -> std::uint64_t {
    auto settings = config::settings_snapshot(state->config).value();
    for (const auto& h : settings.network.connection_history) {
      if (h.network_id == "loopback-net") return h.successful_connections;
    }
    return 0;
  };
  ASSERT_EQ(post("/api/phone/desk/offer/obs", phone, description("offer", "o")).status, 204);
  ASSERT_EQ(get("/api/receiver/desk/viewer-1/offer", receiver()).status, 200);
  ASSERT_EQ(post("/api/phone/desk/offer/viewer-1", phone, description("offer", "o")).status, 204);
  EXPECT_EQ(count(), 2u);  // written before the answer went out
  // An offer to an unknown receiver is refused with 404 and must not add to the count.
  EXPECT_EQ(post("/api/phone/desk/offer/foo", phone, description("offer", "o")).status, 404);
  EXPECT_EQ(count(), 2u);

  // The same kind of offer sent over ::1 is accepted, but the adapter listed above is IPv4 and
  // does not contain that address, so the count stays at 2.
  Fetch v6;
  v6.method = "POST";
  v6.host = "::1";
  v6.port = server->port();
  v6.target = "/api/phone/desk/offer/obs";
  v6.headers = {phone[0], "Content-Type: application/json"};
  v6.body = description("offer", "o");
  EXPECT_EQ(http::test::fetch(v6).status, 204);
  EXPECT_EQ(count(), 2u);
}

TEST_F(PhoneTest, TheRelaysBoundsHoldAtTheEndpoints) {
  auto phone = owns("desk");
  // Fills the candidate list through the signaling object, which saves one HTTP request per entry.
  // The next candidate over HTTP is then the first one past the limit.
  for (std::size_t i = 0; i < signaling::max_candidates; ++i) {
    ASSERT_TRUE(state->signaling->add_phone_ice("desk", "obs", {json::Value(static_cast<std::uint64_t>(i))}).value());
  }
  Reply full = post("/api/phone/desk/ice/obs", phone, candidate("1"));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "");
  // A new offer empties the candidate lists, so the post that got 429 a moment ago succeeds right
  // after it.
  EXPECT_EQ(post("/api/phone/desk/offer/obs", phone, description("offer", "o")).status, 204);
  EXPECT_EQ(post("/api/phone/desk/ice/obs", phone, candidate("1")).status, 204);

  // A relay full of live phones refuses a new one; one full of devices
  // that only sent start-up events makes room. "default", a profile's
  // source, takes none of the made-up ids' places.
  const std::size_t full_relay = signaling::max_sessions + 1;
  // Starts from the number of sessions already held, so the total lands exactly on full_relay.
  // With 2 held, for example, it adds max_sessions - 1 fillers. Stored metadata makes each filler
  // count as a live phone that may not be pushed out.
  for (std::size_t i = sessions(); i < full_relay; ++i) {
    ASSERT_TRUE(state->signaling->set_phone_metadata("filler-" + std::to_string(i), {}).has_value());
  }
  auto newcomer = owns("newcomer");
  Reply refused = post("/api/phone/newcomer/offer/obs", newcomer, description("offer", "o"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers["retry-after"], "5") << "a place frees as a phone falls silent";
  EXPECT_EQ(get("/api/receiver/newcomer/obs/offer", receiver()).body, "null");  // reads still answer
  // A full relay turns away new sessions but keeps serving those it has, so "desk" can still
  // negotiate. The count after it confirms that neither the refused offer nor the read for
  // "newcomer" added a session.
  EXPECT_EQ(post("/api/phone/desk/offer/obs", phone, description("offer", "o")).status, 204);
  EXPECT_EQ(sessions(), full_relay);
}

TEST_F(PhoneTest, StartupEventsOfMadeUpDevicesLeaveRoomForARealPhone) {
  // Goes 100 ids past the limit, and each post must still get 204: the later ones take the places
  // of devices that had sent nothing but an event.
  for (std::size_t i = 0; i < signaling::max_sessions + 100; ++i) {
    ASSERT_EQ(post("/api/phone/made-up-" + std::to_string(i) + "/client-event", {}, R"({"phase":"boot","detail":""})")
                  .status,
              204);
  }
  EXPECT_EQ(sessions(), signaling::max_sessions + 1) << "and \"default\", a profile's source";
  auto phone = owns("real");
  // The real phone starts with the same event as the made-up ones, in a relay that is already
  // full. The offer and answer that follow show that its session holds long enough to negotiate.
  ASSERT_EQ(post("/api/phone/real/client-event", {}, R"({"phase":"boot","detail":""})").status, 204);
  EXPECT_EQ(post("/api/phone/real/offer/obs", phone, description("offer", "o")).status, 204);
  EXPECT_EQ(get("/api/receiver/real/obs/offer", receiver()).body, description("offer", "o"));
  EXPECT_EQ(post("/api/receiver/real/obs/answer", receiver(), description("answer", "a")).status, 204);
  EXPECT_EQ(get("/api/phone/real/answer/obs", phone).body, description("answer", "a"));
}

// A device id in a path is bounded by what a claim takes on every route,
// those without a credential too: past it 400 from the head, before the
// relay or a store sees the id. A long escaped id counts by what it decodes to.
TEST_F(PhoneTest, DeviceIdsLongerThanAClaimTakesAreRefusedOnEveryRoute) {
  const std::string longest(auth::max_path_device_id_bytes, 'd');
  // "%64" decodes to "d", so this is three times as long in the path as the longest id yet equal
  // to it once decoded. A check on the raw path would refuse it.
  const std::string escaped = [&] {
    std::string out;
    for (std::size_t i = 0; i < auth::max_path_device_id_bytes; ++i) out += "%64";
    return out;
  }();
  const std::string too_long = longest + "d";
  const std::string head_sized(6 * 1024, 'd');
  const std::string event = R"({"phase":"boot","detail":""})";
  // The expected answer differs by route because the requests carry the receiver's headers
  // throughout: receiver and status routes accept them, while owner and pairing routes answer 401
  // or 403. Any of these shows that the id got past the length check.
  struct Route {
    const char* method;
    std::string before, after;  // around the device id
    std::optional<std::string> body;
    unsigned within;  // the answer for an id within the bound
  } routes[] = {
      {"POST", "/api/phone/", "/client-event", event, 204},
      {"POST", "/api/phone/", "/offer/obs", description("offer", "o"), 401},
      {"GET", "/api/receiver/", "/obs/offer", std::nullopt, 200},
      {"POST", "/api/receiver/", "/obs/answer", description("answer", "a"), 204},
      {"POST", "/api/receiver/", "/obs/event", R"({"event":"x"})", 204},
      {"GET", "/api/status/", "", std::nullopt, 200},
      {"GET", "/api/device/", "/settings", std::nullopt, 401},
      {"POST", "/api/pairing/", "/claim", std::nullopt, 403},
      {"GET", "/api/pairing/", "/access", std::nullopt, 403},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.before + "{id}" + route.after);
    auto send = [&](const std::string& id) {
      return request(route.method, route.before + id + route.after, receiver(), route.body).status;
    };
    // Read again for each route, since the accepted ids sent at the end of a round may open
    // sessions of their own.
    const auto held = sessions();
    EXPECT_EQ(send(too_long), 400u);
    EXPECT_EQ(send(head_sized), 400u);
    EXPECT_EQ(sessions(), held) << "the relay never saw them";
    EXPECT_EQ(send(longest), route.within);
    EXPECT_EQ(send(escaped), route.within);
  }
}

// Receiver ids in paths are bounded as device ids are: past it 400 from the
// head on every route, before the relay sees them (the pages' camera ids and
// query ids: PagesHttp).
TEST_F(PhoneTest, ReceiverIdsAreBoundedAsDeviceIdsAre) {
  auto phone = owns("desk");
  // "viewer-" takes 7 bytes, so the filler is 7 shorter and the whole id comes to exactly
  // max_path_device_id_bytes.
  const std::string longest = "viewer-" + std::string(auth::max_path_device_id_bytes - 7, 'r');
  const std::string too_long = longest + "r";
  const std::string head_sized = "viewer-" + std::string(6 * 1024, 'r');
  const std::string event = R"({"event":"x"})";
  // Carries its own headers because phone and receiver routes want different credentials. The row
  // that polls an offer in "desk" stands before the posts to that session, so the longest id is
  // registered by the time they run.
  struct Route {
    const char* method;
    std::string before, after;  // around the id
    std::optional<std::string> body;
    std::vector<std::string> headers;
  } routes[] = {
      {"GET", "/api/receiver/", "/offer", std::nullopt, receiver()},
      {"GET", "/api/receiver/desk/", "/offer", std::nullopt, receiver()},
      {"POST", "/api/receiver/desk/", "/answer", description("answer", "a"), receiver()},
      {"POST", "/api/receiver/desk/", "/ice", candidate("null"), receiver()},
      {"POST", "/api/receiver/desk/", "/event", event, receiver()},
      {"POST", "/api/phone/offer/", "", description("offer", "o"), phone},
      {"POST", "/api/phone/desk/offer/", "", description("offer", "o"), phone},
      {"GET", "/api/phone/desk/answer/", "", std::nullopt, phone},
      {"POST", "/api/phone/desk/ice/", "", candidate("null"), phone},
      {"GET", "/api/phone/ice/", "", std::nullopt, phone},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.before + "{id}" + route.after);
    auto send = [&](const std::string& id) {
      return request(route.method, route.before + id + route.after, route.headers, route.body).status;
    };
    const auto held = sessions();
    EXPECT_EQ(send(too_long), 400u);
    EXPECT_EQ(send(head_sized), 400u);
    EXPECT_EQ(sessions(), held) << "the relay never saw them";
    // Anything but 400 will do, because the routes differ in what follows the length check. The
    // short phone routes, for one, want the owner of "default" and get the credential of "desk".
    EXPECT_NE(send(longest), 400u);
  }
}

TEST_F(PhoneTest, ValuesBeyondTheRelaysBoundsAre413WithAnEmptyBody) {
  auto phone = owns("desk");
  // Fills a value with exactly as many bytes as its limit allows, and the JSON around it pushes it
  // over. A candidate becomes its limit plus the two quotes.
  auto text = [](std::size_t n) { return std::string(n, 'x'); };
  // Within the HTTP layer's body limit, beyond what the relay keeps of one value.
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string body;
  } cases[] = {
      {"/api/phone/desk/offer/obs", phone, description("offer", text(signaling::max_description_bytes))},
      {"/api/receiver/desk/obs/answer", receiver(), description("answer", text(signaling::max_description_bytes))},
      {"/api/phone/desk/ice/obs", phone, candidate("\"" + text(signaling::max_candidate_bytes) + "\"")},
      {"/api/receiver/desk/obs/ice", receiver(), candidate("\"" + text(signaling::max_candidate_bytes) + "\"")},
      {"/api/phone/desk/metadata", phone,
       std::string(metadata_body).replace(metadata_body.find("Back"), 4, text(signaling::max_metadata_bytes))},
      {"/api/phone/desk/capabilities", phone,
       R"({"cameras":[],"active_device_id":"","active_label":")" + text(signaling::max_capabilities_bytes) +
           R"(","resolution_results":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = post(c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "");
  }
  // The status text repeats stored metadata and capabilities, so a run of the filler letter would
  // give away a value that was kept in spite of the 413.
  EXPECT_EQ(get("/api/status/desk").body.find("xxxx"), std::string::npos) << "nothing of them was stored";
}

}  // namespace
}  // namespace velto::api::test
