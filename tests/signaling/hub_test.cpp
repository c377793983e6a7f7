/*
 * Exercises the signaling relay, which keeps one session per device id and in it the offers,
 * answers and candidates of that device's receivers. The first tests cover the plain exchange and
 * the size bounds. The later fixtures give the hub a clock moved by hand and check who is dropped
 * when viewers fall idle, when session places run out, and when made-up ids fill their share of
 * bytes. Throughout, an error in the result means a bound was met or the hub is broken, while a
 * stored `false` means a receiver id was not accepted.
 */
#include "signaling/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admission/policy.hpp"
#include "log/log.hpp"

namespace velto::signaling {
namespace {

using records::ReceiverSummary;

// Collects the relay's log events for the test's duration.
class HubTest : public ::testing::Test {
 protected:
  // The sink is set for the whole process and holds a pointer to this fixture. It has to be in
  // place before the first call on the hub, or the events that call logs are missed.
  void SetUp() override {
    log::set_filter({});  // the debug-level candidate events are checked too
    log::set_sink([this](const log::Event& e) {
      if (e.target == log::signaling) events.push_back(e);
    });
  }
  // Removes the sink while `events` still exists; the members are destroyed only after this runs.
  void TearDown() override { log::set_sink(nullptr); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message);
    return out;
  }

  // `value()` throws if the hub answers with an error, so a broken hub fails the test here and
  // does not look like an empty list.
  std::vector<ReceiverSummary> rows(std::string_view device) {
    return hub.list_receivers(device).value();
  }

  std::string status_text(std::string_view device) {
    return hub.device_status(device).value().last_event;
  }

  SignalingHub hub;
  std::vector<log::Event> events;
};

WebRtcDescription sdp(std::string type, std::string text) {
  return {std::move(type), std::move(text)};
}
IceCandidate ice(int n) {
  return {json::Value(n)};
}

// The row of a receiver with no negotiation yet. Priority 100 sets "obs" apart from viewers, which
// get 50, and the two zeros are the phone's and the receiver's candidate counts.
const ReceiverSummary fresh_obs{"obs", "OBS", 100, false, false, 0, 0};

// The hub starts with one session, so the counts in later tests begin at 1 and not at 0.
TEST_F(HubTest, StartsWithTheDefaultSessionAndItsObsReceiver) {
  EXPECT_EQ(hub.session_count().value(), 1u);
  auto status = hub.device_status("default").value();
  EXPECT_EQ(status.device_id, "default");
  EXPECT_FALSE(status.phone_connected);
  EXPECT_FALSE(status.phone_metadata.has_value());
  EXPECT_FALSE(status.phone_capabilities.has_value());
  EXPECT_EQ(status.last_event, "WebRTC signaling is waiting for a phone.");
  EXPECT_EQ(status.receivers, std::vector{fresh_obs});
  auto desired = status.desired_settings;
  EXPECT_TRUE(desired.microphone_enabled);
  EXPECT_EQ(desired, default_desired_settings());
  EXPECT_EQ(desired.resolution, "");
  EXPECT_FALSE(desired.system_audio_enabled);
  EXPECT_FALSE(desired.max_width.has_value());
}

// A read of an unknown id is answered from the state a new session would have, including its "obs"
// row, but nothing is stored or logged. The count stays at 1 after nine such reads, so status
// pages and polls cannot take up session places.
TEST_F(HubTest, ReadsOfAnUnknownDeviceAnswerLikeANewSessionAndStoreNothing) {
  auto status = hub.device_status("cam1").value();
  EXPECT_EQ(status.device_id, "cam1");
  EXPECT_EQ(status.last_event, "WebRTC signaling is waiting for a phone.");
  EXPECT_EQ(status.receivers, std::vector{fresh_obs});
  EXPECT_EQ(rows("cam2"), std::vector{fresh_obs});
  EXPECT_EQ(hub.desired_settings("cam3").value(), default_desired_settings());
  EXPECT_EQ(hub.phone_offer("cam4", "obs").value(), std::nullopt);
  EXPECT_EQ(hub.receiver_answer("cam4", "obs").value(), std::nullopt);
  EXPECT_TRUE(hub.phone_ice("cam4", "viewer-1").value().empty());
  EXPECT_TRUE(hub.receiver_ice("cam4", "obs").value().empty());
  EXPECT_EQ(hub.session_count().value(), 1u);
  EXPECT_TRUE(events.empty());
}

// The default session and the ids "a" to "h" make 9. A refused receiver id does not stop the
// session from being made, as "g" and "h" show. A value over its size bound behaves differently
// and makes none, which a later test checks.
TEST_F(HubTest, EveryWriteCreatesTheSessionItNames) {
  ASSERT_TRUE(hub.record_client_event("a", "boot", "").has_value());
  ASSERT_TRUE(hub.set_desired_settings("b", default_desired_settings()).has_value());
  ASSERT_TRUE(hub.set_phone_metadata("c", {}).has_value());
  ASSERT_TRUE(hub.set_phone_capabilities("d", {}).has_value());
  ASSERT_TRUE(hub.mark_preview_ready("e").has_value());
  ASSERT_TRUE(hub.reset_session("f").has_value());
  EXPECT_EQ(hub.register_receiver("g", "OBS").value(), false);  // refused id, session still made
  EXPECT_EQ(hub.set_phone_offer("h", "Viewer", sdp("offer", "x")).value(), false);
  EXPECT_EQ(hub.session_count().value(), 9u);
  EXPECT_EQ(status_text("f"), "Session reset. Scan the phone QR again.");
  EXPECT_EQ(status_text("g"), "WebRTC signaling is waiting for a phone.");
}

// The match is exact and case-sensitive, with no trimming: "obs" itself, or anything that starts
// with "viewer-", including the bare prefix. For other ids each write returns a stored `false`,
// not an error, so callers have to look at the value as well.
TEST_F(HubTest, AcceptsOnlyObsAndViewerIdsExactly) {
  for (std::string id : {"obs", "viewer-", "viewer-dashboard", "viewer-1700000000000"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_accepted_receiver_id(id));
    EXPECT_TRUE(hub.register_receiver("d", id).value());
  }
  for (std::string id :
       {"OBS", "Obs", "Viewer-1", "viewer", "viewer1", " obs", "obs ", "xobs", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_accepted_receiver_id(id));
    EXPECT_FALSE(hub.register_receiver("d", id).value());
    EXPECT_FALSE(hub.set_receiver_answer("d", id, sdp("answer", "a")).value());
    EXPECT_FALSE(hub.add_phone_ice("d", id, ice(1)).value());
    EXPECT_FALSE(hub.add_receiver_ice("d", id, ice(1)).value());
  }
  auto list = rows("d");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "obs");
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_TRUE(list[i].id.starts_with("viewer-"));
    EXPECT_EQ(list[i].label, "Viewer");
    EXPECT_EQ(list[i].priority, 50);
  }
  // Refused ids left no status text and no log event behind.
  EXPECT_EQ(status_text("d"), "WebRTC signaling is waiting for a phone.");
  // Four ids were accepted but only three events are expected, because "obs" exists from the start
  // and registering it creates nothing.
  auto logged = messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "receiver registered"), 3);
}

// `true` means that the id is accepted, not that it is new: all three calls return it. Only the
// first one creates a receiver, and that is the only one logged, so repeated registration does not
// fill the log.
TEST_F(HubTest, RegisteringLogsOnlyWhenItCreates) {
  EXPECT_TRUE(hub.register_receiver("cam", "viewer-7").value());
  EXPECT_TRUE(hub.register_receiver("cam", "viewer-7").value());
  EXPECT_TRUE(hub.register_receiver("cam", "obs").value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::info);
  EXPECT_EQ(events[0].message, "receiver registered");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].key, "device_id");
  EXPECT_EQ(events[0].fields[0].value, "cam");
  EXPECT_EQ(events[0].fields[1].value, "viewer-7");
}

// A new offer starts a new negotiation, so the old answer and the candidates of both sides must go
// with the old offer. Left in place, they would be handed out as if they belonged to the new one.
// "viewer-a" shows that the clearing stops at the receiver named in the offer.
TEST_F(HubTest, AnOfferClearsTheAnswerAndBothCandidateListsOfItsReceiverOnly) {
  ASSERT_TRUE(hub.add_phone_ice("cam", "obs", ice(1)).value());
  ASSERT_TRUE(hub.add_receiver_ice("cam", "obs", ice(2)).value());
  ASSERT_TRUE(hub.set_receiver_answer("cam", "obs", sdp("answer", "old")).value());
  ASSERT_TRUE(hub.register_receiver("cam", "viewer-a").value());
  ASSERT_TRUE(hub.add_phone_ice("cam", "viewer-a", ice(9)).value());
  // Candidates and registrations do not make the phone count as connected; the offer below does.
  EXPECT_FALSE(hub.device_status("cam").value().phone_connected);

  ASSERT_TRUE(hub.set_phone_offer("cam", "obs", sdp("offer", "v=0")).value());
  EXPECT_EQ(hub.phone_offer("cam", "obs").value(), sdp("offer", "v=0"));
  EXPECT_EQ(hub.receiver_answer("cam", "obs").value(), std::nullopt);
  EXPECT_TRUE(hub.phone_ice("cam", "obs").value().empty());
  EXPECT_TRUE(hub.receiver_ice("cam", "obs").value().empty());
  EXPECT_EQ(hub.phone_ice("cam", "viewer-a").value(), std::vector{ice(9)});
  EXPECT_TRUE(hub.device_status("cam").value().phone_connected);
  EXPECT_EQ(status_text("cam"), "Phone offer received for obs.");

  for (int n : {3, 4, 5}) ASSERT_TRUE(hub.add_phone_ice("cam", "obs", ice(n)).value());
  EXPECT_EQ(status_text("cam"), "Phone ICE candidate received for obs.");
  ASSERT_TRUE(hub.add_receiver_ice("cam", "obs", ice(6)).value());
  EXPECT_EQ(status_text("cam"), "Receiver ICE candidate received for obs.");
  ASSERT_TRUE(hub.set_receiver_answer("cam", "obs", sdp("answer", "new")).value());
  EXPECT_EQ(status_text("cam"), "Receiver answer received for obs.");

  // Reads consume nothing.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(hub.phone_ice("cam", "obs").value(), (std::vector{ice(3), ice(4), ice(5)}));
    EXPECT_EQ(hub.receiver_ice("cam", "obs").value(), std::vector{ice(6)});
    EXPECT_EQ(hub.receiver_answer("cam", "obs").value(), sdp("answer", "new"));
  }
  // Three phone candidates and one receiver candidate were added after the offer. The earlier
  // ones, 1 and 2, are no longer in the counts.
  auto list = rows("cam");
  EXPECT_EQ(list[0], (ReceiverSummary{"obs", "OBS", 100, true, true, 3, 1}));

  // Compares message and level together: offers and answers are logged at info, candidates at
  // debug.
  auto has = [&](std::string_view m, log::Level level) {
    return std::any_of(events.begin(), events.end(),
                       [&](const auto& e) { return e.message == m && e.level == level; });
  };
  EXPECT_TRUE(has("phone offer received", log::Level::info));
  EXPECT_TRUE(has("receiver answer received", log::Level::info));
  EXPECT_TRUE(has("phone ICE candidate received", log::Level::debug));
  EXPECT_TRUE(has("receiver ICE candidate received", log::Level::debug));
}

// An answer comes from the receiver itself, so it is enough to create the viewer without prior
// registration. It says nothing about the phone, which stays unconnected.
TEST_F(HubTest, AnAnswerWithoutAnOfferCreatesTheViewer) {
  ASSERT_TRUE(hub.set_receiver_answer("cam", "viewer-x", sdp("answer", "a")).value());
  auto list = rows("cam");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (ReceiverSummary{"viewer-x", "Viewer", 50, false, true, 0, 0}));
  EXPECT_FALSE(hub.device_status("cam").value().phone_connected);
}

// Offers and candidates from the phone do not create a viewer. They return `false` until the
// viewer has registered, and then the same calls succeed. "obs" needs no registration because each
// session has it.
TEST_F(HubTest, ThePhoneReachesOnlyViewersThatMadeThemselvesKnown) {
  EXPECT_FALSE(hub.set_phone_offer("cam", "viewer-ghost", sdp("offer", "o")).value());
  EXPECT_FALSE(hub.add_phone_ice("cam", "viewer-ghost", ice(1)).value());
  EXPECT_EQ(rows("cam"), std::vector{fresh_obs});
  ASSERT_TRUE(hub.register_receiver("cam", "viewer-ghost").value());
  EXPECT_TRUE(hub.set_phone_offer("cam", "viewer-ghost", sdp("offer", "o")).value());
  EXPECT_TRUE(hub.add_phone_ice("cam", "viewer-ghost", ice(1)).value());
  EXPECT_TRUE(hub.set_phone_offer("cam", "obs", sdp("offer", "o")).value());  // always there
}

// Each bound is tried at its exact size and one step beyond. For a description the type counts
// with the text: "offer" has 5 letters, so `max_description_bytes - 5` fits and `- 4` is one over.
// "answer" has 6, so `- 5` is already one over.
TEST_F(HubTest, ValuesBeyondTheirBytesAreRefusedAndStoreNothing) {
  auto text = [](std::size_t n) { return std::string(n, 'x'); };
  // {"candidate":"..."} is 16 bytes around the text.
  auto candidate_of = [](std::size_t bytes) { return IceCandidate{json::Value(std::string(bytes - 16, 'c'))}; };
  // The array counts as a value itself, so `n - 1` zeros give n values. As text they are short,
  // which is why the case one value over must be refused for its number of values and not for its
  // length.
  auto many_values = [](std::size_t n) { return IceCandidate{json::Value(json::Value::Array(n - 1, json::Value(0)))}; };
  auto metadata_of = [](std::size_t label) {
    records::PhoneMetadata m;
    m.camera_label = std::string(label, 'm');
    return m;
  };
  // The size of the JSON with an empty label. The label letters need no escaping, so each adds
  // exactly one byte and `max_metadata_bytes - metadata_frame` letters reach the bound.
  const std::size_t metadata_frame = records::write_phone_metadata(metadata_of(0)).size();
  auto capabilities_of = [](std::size_t label, std::size_t cameras, std::size_t probes) {
    records::PhoneCapabilities c;
    c.active_label = std::string(label, 'l');
    c.cameras.resize(cameras);
    c.resolution_results.resize(probes);
    return c;
  };
  const std::size_t capabilities_frame = records::write_phone_capabilities(capabilities_of(0, 0, 0)).size();
  using Write = std::function<Result<void>(SignalingHub&)>;
  // Some writes return a bool and others nothing. This keeps only the error, the part the table
  // compares, so that all of them fit one function type.
  auto as_void = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  struct Case {
    const char* name;
    Write write;
    bool fits;
  } cases[] = {
      {"offer at the bound", [&](SignalingHub& h) { return as_void(h.set_phone_offer("cam", "obs", sdp("offer", text(max_description_bytes - 5)))); }, true},
      {"offer one byte over", [&](SignalingHub& h) { return as_void(h.set_phone_offer("cam", "obs", sdp("offer", text(max_description_bytes - 4)))); }, false},
      {"answer one byte over", [&](SignalingHub& h) { return as_void(h.set_receiver_answer("cam", "obs", sdp("answer", text(max_description_bytes - 5)))); }, false},
      {"phone candidate at the bound", [&](SignalingHub& h) { return as_void(h.add_phone_ice("cam", "obs", candidate_of(max_candidate_bytes))); }, true},
      {"phone candidate one byte over", [&](SignalingHub& h) { return as_void(h.add_phone_ice("cam", "obs", candidate_of(max_candidate_bytes + 1))); }, false},
      {"receiver candidate one byte over", [&](SignalingHub& h) { return as_void(h.add_receiver_ice("cam", "obs", candidate_of(max_candidate_bytes + 1))); }, false},
      {"candidate of as many values as its bytes allow", [&](SignalingHub& h) { return as_void(h.add_phone_ice("cam", "obs", many_values(max_candidate_bytes / candidate_value_bytes))); }, true},
      {"candidate of one value more, small as text", [&](SignalingHub& h) { return as_void(h.add_receiver_ice("cam", "obs", many_values(max_candidate_bytes / candidate_value_bytes + 1))); }, false},
      {"metadata at the bound", [&](SignalingHub& h) { return h.set_phone_metadata("cam", metadata_of(max_metadata_bytes - metadata_frame)); }, true},
      {"metadata one byte over", [&](SignalingHub& h) { return h.set_phone_metadata("cam", metadata_of(max_metadata_bytes - metadata_frame + 1)); }, false},
      {"capabilities at the bound", [&](SignalingHub& h) { return h.set_phone_capabilities("cam", capabilities_of(max_capabilities_bytes - capabilities_frame, 0, 0)); }, true},
      {"capabilities one byte over", [&](SignalingHub& h) { return h.set_phone_capabilities("cam", capabilities_of(max_capabilities_bytes - capabilities_frame + 1, 0, 0)); }, false},
      {"as many cameras and probes as allowed", [&](SignalingHub& h) { return h.set_phone_capabilities("cam", capabilities_of(0, max_reported_cameras, max_resolution_probes)); }, true},
      {"one camera too many", [&](SignalingHub& h) { return h.set_phone_capabilities("cam", capabilities_of(0, max_reported_cameras + 1, 0)); }, false},
      {"one probe too many", [&](SignalingHub& h) { return h.set_phone_capabilities("cam", capabilities_of(0, 0, max_resolution_probes + 1)); }, false},
  };
  // Each case gets its own hub, so the session count tells whether the write got as far as making
  // one: 2 with "cam" added to the default, 1 if it was refused. The size check therefore has to
  // come before the session is created.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingHub fresh;
    auto done = c.write(fresh);
    if (c.fits) {
      EXPECT_TRUE(done.has_value());
      EXPECT_EQ(fresh.session_count().value(), 2u);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().message(), too_large_message);
      EXPECT_EQ(fresh.session_count().value(), 1u) << "no session made";
    }
  }
}

// Bounds the list as a whole, beside the bound on a single candidate. The loop adds 1024 bytes at
// a time until no further step fits, after which even the small `ice(1)` is refused. The refusal
// is an error, not a stored `false`.
TEST_F(HubTest, ACandidateListHoldsABoundedNumberOfBytes) {
  // Each {"candidate":"..."} takes 1 KiB.
  IceCandidate kib{json::Value(std::string(1024 - 16, 'c'))};
  for (std::size_t used = 0; used + 1024 <= max_candidate_list_bytes; used += 1024) {
    ASSERT_TRUE(hub.add_phone_ice("cam", "obs", kib).value());
  }
  auto refused = hub.add_phone_ice("cam", "obs", ice(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), candidate_limit_message);
  EXPECT_TRUE(hub.add_receiver_ice("cam", "obs", kib).value());  // the other list is separate
  ASSERT_TRUE(hub.set_phone_offer("cam", "obs", sdp("offer", "o")).value());
  EXPECT_TRUE(hub.add_phone_ice("cam", "obs", kib).value()) << "an offer empties the list and its count";
  // Tiny values count by what they hold, not by their few bytes of text.
  ASSERT_TRUE(hub.set_phone_offer("cam", "obs", sdp("offer", "o")).value());
  // The array and its 15 zeros are 16 values counted as 1024 bytes, so 64 bytes each, though their
  // text is far shorter. The same loop as above must therefore fill the list just as quickly.
  IceCandidate tiny{json::Value(json::Value::Array(15, json::Value(0)))};  // 16 values: 1 KiB
  for (std::size_t used = 0; used + 1024 <= max_candidate_list_bytes; used += 1024) {
    ASSERT_TRUE(hub.add_phone_ice("cam", "obs", tiny).value());
  }
  EXPECT_FALSE(hub.add_phone_ice("cam", "obs", tiny).has_value());
  ASSERT_TRUE(hub.mark_preview_ready("cam").has_value());
  for (std::size_t used = 0; used + 1024 <= max_candidate_list_bytes; used += 1024) {
    ASSERT_TRUE(hub.add_receiver_ice("cam", "obs", kib).value());
  }
}

// The same holds inside an existing session: asking for a receiver nobody registered gives empty
// answers and adds no row.
TEST_F(HubTest, LookupsDoNotCreateReceivers) {
  EXPECT_EQ(hub.phone_offer("default", "viewer-never").value(), std::nullopt);
  EXPECT_TRUE(hub.phone_ice("default", "viewer-never").value().empty());
  EXPECT_EQ(rows("default"), std::vector{fresh_obs});
}

// A ready preview means that the phone starts afresh, so offers, answers and candidates of all
// receivers go. The receivers stay registered, since otherwise the phone could not send a viewer
// its new offer. The call itself counts as a sign of the phone, so it is connected although no
// offer is left.
TEST_F(HubTest, PreviewReadyEmptiesEveryReceiverButKeepsThem) {
  for (std::string id : {"obs", "viewer-1", "viewer-2"}) {
    ASSERT_TRUE(hub.register_receiver("cam", id).value());
    ASSERT_TRUE(hub.set_phone_offer("cam", id, sdp("offer", id)).value());
    ASSERT_TRUE(hub.set_receiver_answer("cam", id, sdp("answer", id)).value());
    ASSERT_TRUE(hub.add_phone_ice("cam", id, ice(1)).value());
    ASSERT_TRUE(hub.add_receiver_ice("cam", id, ice(2)).value());
  }
  ASSERT_TRUE(hub.mark_preview_ready("cam").has_value());
  auto list = rows("cam");
  ASSERT_EQ(list.size(), 3u);
  for (const auto& row : list) {
    EXPECT_FALSE(row.has_offer);
    EXPECT_FALSE(row.has_answer);
    EXPECT_EQ(row.phone_ice_count + row.receiver_ice_count, 0u);
  }
  auto status = hub.device_status("cam").value();
  EXPECT_TRUE(status.phone_connected);
  EXPECT_EQ(status.last_event, "Camera preview is ready. Stale sessions cleared.");
  EXPECT_EQ(events.back().message, "phone camera preview ready; stale sessions cleared");
}

// Sets something in each part of the session first, so that a part the reset forgets would show.
// Afterwards viewers, settings, reports and the connection are as in a new session. Only the
// status text differs from the one a new session has.
TEST_F(HubTest, ResetReplacesTheWholeSession) {
  auto desired = default_desired_settings();
  desired.resolution = "1280x720";
  desired.microphone_enabled = false;
  desired.max_width = 640;
  ASSERT_TRUE(hub.set_desired_settings("cam", desired).has_value());
  EXPECT_EQ(hub.desired_settings("cam").value(), desired);
  EXPECT_EQ(status_text("cam"), "PC camera settings updated.");
  records::PhoneMetadata metadata;
  metadata.camera_label = "back";
  ASSERT_TRUE(hub.set_phone_metadata("cam", metadata).has_value());
  EXPECT_EQ(status_text("cam"), "Camera metadata updated.");
  records::PhoneCapabilities capabilities;
  capabilities.active_label = "back";
  ASSERT_TRUE(hub.set_phone_capabilities("cam", capabilities).has_value());
  EXPECT_EQ(status_text("cam"), "Camera capabilities updated.");
  ASSERT_TRUE(hub.register_receiver("cam", "viewer-1").value());
  ASSERT_TRUE(hub.set_phone_offer("cam", "viewer-1", sdp("offer", "o")).value());

  ASSERT_TRUE(hub.reset_session("cam").has_value());
  auto status = hub.device_status("cam").value();
  EXPECT_EQ(status.desired_settings, default_desired_settings());
  EXPECT_EQ(status.last_event, "Session reset. Scan the phone QR again.");
  EXPECT_FALSE(status.phone_connected);
  EXPECT_FALSE(status.phone_metadata.has_value());
  EXPECT_FALSE(status.phone_capabilities.has_value());
  EXPECT_EQ(status.receivers, std::vector{fresh_obs});
  EXPECT_EQ(events.back().message, "session reset");
}

// An empty detail drops the parentheses. Client events change the status text only: they neither
// connect the phone nor reach the log.
TEST_F(HubTest, ClientEventTextsPutTheDetailInParenthesesOnlyWhenGiven) {
  ASSERT_TRUE(hub.record_client_event("cam", "camera-permission-failed", "").has_value());
  EXPECT_EQ(status_text("cam"), "Phone startup: camera-permission-failed.");
  ASSERT_TRUE(hub.record_client_event("cam", "camera-open", "NotAllowedError").has_value());
  EXPECT_EQ(status_text("cam"), "Phone startup: camera-open (NotAllowedError).");
  EXPECT_FALSE(hub.device_status("cam").value().phone_connected);
  EXPECT_TRUE(events.empty());
}

TEST_F(HubTest, DeviceIdsDifferingInCaseAreSeparateSessions) {
  ASSERT_TRUE(hub.set_phone_offer("Cam", "obs", sdp("offer", "upper")).value());
  EXPECT_EQ(hub.phone_offer("cam", "obs").value(), std::nullopt);
  EXPECT_EQ(hub.phone_offer("Cam", "obs").value(), sdp("offer", "upper"));
}

// "obs" takes one of the `max_receivers` places, so the loop stops one short of that number. A new
// viewer beyond the bound is not refused but pushes out the one unused for longest. "obs" is not a
// candidate for this and stays first in the list.
TEST_F(HubTest, ViewersBeyondTheBoundReplaceTheLeastRecentlyUsedViewer) {
  for (std::size_t i = 1; i < max_receivers; ++i) {
    ASSERT_TRUE(hub.register_receiver("cam", "viewer-" + std::to_string(i)).value());
  }
  ASSERT_EQ(rows("cam").size(), max_receivers);
  // viewer-1 is the oldest, but a poll keeps it in use; viewer-2 is then the oldest.
  ASSERT_TRUE(hub.phone_offer("cam", "viewer-1").has_value());
  ASSERT_TRUE(hub.register_receiver("cam", "viewer-new").value());
  auto list = rows("cam");
  ASSERT_EQ(list.size(), max_receivers);
  EXPECT_EQ(list[0].id, "obs");
  auto present = [&](std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.id == id; });
  };
  EXPECT_TRUE(present("viewer-1"));
  EXPECT_FALSE(present("viewer-2"));
  EXPECT_TRUE(present("viewer-new"));
}

// Here the number of candidates meets its bound, not their bytes. The refused candidate is not
// stored and pushes no earlier one out, so the list keeps exactly `max_candidates`.
TEST_F(HubTest, CandidatesBeyondTheBoundAreRefusedUntilTheNextOffer) {
  for (std::size_t i = 0; i < max_candidates; ++i) {
    ASSERT_TRUE(hub.add_phone_ice("cam", "obs", ice(static_cast<int>(i))).value());
  }
  auto refused = hub.add_phone_ice("cam", "obs", ice(-1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), candidate_limit_message);
  EXPECT_EQ(hub.phone_ice("cam", "obs").value().size(), max_candidates);
  EXPECT_TRUE(hub.add_receiver_ice("cam", "obs", ice(1)).value());  // the other list is separate
  ASSERT_TRUE(hub.set_phone_offer("cam", "obs", sdp("offer", "o")).value());
  EXPECT_TRUE(hub.add_phone_ice("cam", "obs", ice(1)).value());
}

// `reset_session` logs while it holds the hub's lock, so a sink that throws interrupts it in the
// middle of a change. The state may then be half written, and the hub marks itself broken: later
// calls return an error, reads included, and for other devices too.
TEST_F(HubTest, AHolderThatThrowsBreaksTheHubForGood) {
  log::set_sink([](const log::Event&) { throw std::runtime_error("sink failed"); });
  EXPECT_THROW((void)hub.reset_session("cam"), std::runtime_error);
  // With the sink gone, the errors below can come only from the hub and not from another throw.
  log::set_sink(nullptr);
  auto status = hub.device_status("default");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "signaling state mutex poisoned");
  EXPECT_FALSE(hub.set_phone_offer("cam", "obs", sdp("offer", "o")).has_value());
  EXPECT_FALSE(hub.session_count().has_value());
}

// Each thread works on a viewer of its own, so the end state does not depend on how the threads
// interleave. They still share one session and one lock, which is where an unguarded change would
// lose an entry. The list must end with 8 viewers and "obs".
TEST_F(HubTest, ConcurrentWritersLoseNothing) {
  constexpr int threads = 8;
  constexpr int rounds = 100;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([this, t] {
      std::string viewer = "viewer-" + std::to_string(t);
      ASSERT_TRUE(hub.register_receiver("cam", viewer).value());
      // Each offer clears the candidates of the round before, and two are added after it, so each
      // viewer ends with 2 candidates and not 200. The last offer carries "99".
      for (int r = 0; r < rounds; ++r) {
        ASSERT_TRUE(hub.set_phone_offer("cam", viewer, sdp("offer", std::to_string(r))).value());
        ASSERT_TRUE(hub.add_phone_ice("cam", viewer, ice(r)).value());
        ASSERT_TRUE(hub.add_phone_ice("cam", viewer, ice(r + 1)).value());
        ASSERT_TRUE(hub.set_receiver_answer("cam", viewer, sdp("answer", "a")).value());
        (void)hub.device_status("cam");
      }
    });
  }
  for (auto& th : pool) th.join();
  auto list = rows("cam");
  ASSERT_EQ(list.size(), threads + 1u);
  for (const auto& row : list) {
    if (row.id == "obs") continue;
    EXPECT_EQ(row.phone_ice_count, 2u);
    EXPECT_TRUE(row.has_offer && row.has_answer);
    EXPECT_EQ(hub.phone_offer("cam", row.id).value()->sdp, std::to_string(rounds - 1));
  }
}

// A hub on a clock the test moves by hand.
class IdleViewerTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  // The clock reads `now` through `this` at each call, so moving `now` moves the hub's time at
  // once. `now` is declared before `hub` and is therefore initialised when the hub is constructed.
  IdleViewerTest()
      : hub(HubOptions{.viewer_idle_limit = std::chrono::seconds(30), .clock = [this] { return now; }}) {}

  void pass(std::chrono::seconds s) { now += s; }
  // Sorts the viewers but leaves the first entry alone. That is "obs", which each list contains,
  // so `begin() + 1` is valid even when no viewer is left.
  std::vector<std::string> ids(std::string_view device) {
    std::vector<std::string> out;
    auto rows = hub.list_receivers(device).value();
    for (const auto& row : rows) out.push_back(row.id);
    std::sort(out.begin() + 1, out.end());
    return out;
  }

  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  SignalingHub hub;
};

// Separates what a viewer's page does from what is done for it or about it. Only requests that the
// receiver side sends renew the 30 seconds; offers, candidates and reads by the phone do not, nor
// does a status read. Otherwise a phone that keeps offering would hold a closed tab in the list.
TEST_F(IdleViewerTest, OnlyTheReceiversOwnRequestsKeepAViewerListed) {
  using Request = std::function<void(SignalingHub&, const std::string&)>;
  struct Case {
    const char* name;
    Request request;
    bool keeps;
  } cases[] = {
      {"offer read with registration",
       [](SignalingHub& h, const std::string& v) {
         (void)h.register_receiver("cam", v);
         (void)h.phone_offer("cam", v);
       },
       true},
      {"answer", [](SignalingHub& h, const std::string& v) { (void)h.set_receiver_answer("cam", v, sdp("answer", "a")); },
       true},
      {"receiver candidate", [](SignalingHub& h, const std::string& v) { (void)h.add_receiver_ice("cam", v, ice(1)); },
       true},
      {"phone candidates read", [](SignalingHub& h, const std::string& v) { (void)h.phone_ice("cam", v); }, true},
      // What the phone does for a receiver says nothing about whether its tab is open.
      {"phone offer", [](SignalingHub& h, const std::string& v) { (void)h.set_phone_offer("cam", v, sdp("offer", "o")); },
       false},
      {"phone candidate", [](SignalingHub& h, const std::string& v) { (void)h.add_phone_ice("cam", v, ice(1)); }, false},
      {"answer read", [](SignalingHub& h, const std::string& v) { (void)h.receiver_answer("cam", v); }, false},
      {"receiver candidates read", [](SignalingHub& h, const std::string& v) { (void)h.receiver_ice("cam", v); },
       false},
      {"status", [](SignalingHub& h, const std::string&) { (void)h.device_status("cam"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reset removes the viewer left by the previous case, so each case starts with a newly
    // registered one.
    ASSERT_TRUE(hub.reset_session("cam").has_value());
    ASSERT_TRUE(hub.register_receiver("cam", "viewer-a").value());
    // The requests come at 20, 40 and 60 s and the list is read at 80 s. If they count, the last
    // is 20 s old and within the limit of 30 s, and no gap in between was longer. If they do not,
    // the viewer was last heard at 0 s and is long gone.
    for (int i = 0; i < 3; ++i) {
      pass(std::chrono::seconds(20));
      c.request(hub, "viewer-a");
    }
    pass(std::chrono::seconds(20));  // 80 s since the page last spoke when nothing kept it
    std::vector<std::string> expected = {"obs"};
    if (c.keeps) expected.push_back("viewer-a");
    EXPECT_EQ(ids("cam"), expected);
  }
}

TEST_F(IdleViewerTest, ALeftViewerTakesItsNegotiationAlongButObsStays) {
  ASSERT_TRUE(hub.register_receiver("cam", "viewer-a").value());
  ASSERT_TRUE(hub.register_receiver("cam", "viewer-b").value());
  ASSERT_TRUE(hub.set_phone_offer("cam", "viewer-a", sdp("offer", "o")).value());
  ASSERT_TRUE(hub.set_phone_offer("cam", "obs", sdp("offer", "o")).value());
  // At 29 s both viewers are within the limit, and "viewer-b" polls. At 31 s "viewer-a" has been
  // silent for 31 s and goes, despite the offer it got, while "viewer-b" has been silent for only
  // 2 s.
  pass(std::chrono::seconds(29));
  (void)hub.phone_offer("cam", "viewer-b");
  EXPECT_EQ(ids("cam"), (std::vector<std::string>{"obs", "viewer-a", "viewer-b"}));
  pass(std::chrono::seconds(2));
  EXPECT_EQ(ids("cam"), (std::vector<std::string>{"obs", "viewer-b"}));
  EXPECT_EQ(hub.receiver_answer("cam", "viewer-a").value(), std::nullopt);
  // Five hours remove "viewer-b" as well. "obs" has no idle limit and still has its offer.
  pass(std::chrono::hours(5));
  auto status = hub.device_status("cam").value();
  ASSERT_EQ(status.receivers.size(), 1u);
  EXPECT_EQ(status.receivers[0].id, "obs");
  EXPECT_TRUE(status.receivers[0].has_offer);
  // A page that comes back is simply registered again.
  ASSERT_TRUE(hub.register_receiver("cam", "viewer-a").value());
  EXPECT_EQ(ids("cam"), (std::vector<std::string>{"obs", "viewer-a"}));
}

// At 35 s the first viewers have been silent for 35 s and "viewer-live" for 25 s. Idle viewers
// have to be cleared away before the hub looks for one to replace. With the order turned round, a
// new viewer could cost a live one its place although many are free.
TEST_F(IdleViewerTest, LeftViewersFreeTheirPlacesBeforeALiveOneIsReplaced) {
  for (std::size_t i = 1; i < max_receivers; ++i) {
    ASSERT_TRUE(hub.register_receiver("cam", "viewer-old-" + std::to_string(i)).value());
  }
  pass(std::chrono::seconds(10));
  ASSERT_TRUE(hub.register_receiver("cam", "viewer-live").value());  // replaces one old viewer
  pass(std::chrono::seconds(25));  // the old ones are gone, viewer-live is not
  ASSERT_TRUE(hub.register_receiver("cam", "viewer-new").value());
  EXPECT_EQ(ids("cam"), (std::vector<std::string>{"obs", "viewer-live", "viewer-new"}));
}

// A full relay, on a clock the test moves by hand: the device "x" has a
// history of its own, every other place is taken by a phone that has just
// spoken, and then a new device arrives.
class FullRelayTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  void pass(std::chrono::seconds s) { now += s; }
  // The new hub starts empty but on the same clock, which runs on across the cases. Only
  // differences in time matter to the tests, so this does no harm.
  void restart() { hub = std::make_unique<SignalingHub>(HubOptions{.clock = [this] { return now; }}); }
  // Counts from the sessions already held, so it adds just as many as are missing. With the
  // default session and "x" present, the first name is "busy-2". Each one reports metadata at the
  // current time and so counts as live.
  void fill(std::size_t leave_free) {
    for (std::size_t i = hub->session_count().value(); i + leave_free < max_sessions; ++i) {
      ASSERT_TRUE(hub->set_phone_metadata("busy-" + std::to_string(i), {}).has_value());
    }
  }
  // Reading the status does not create or renew a session, so this can be asked at any point. It
  // works only for sessions whose last write left a status text of its own, because an id that is
  // not held reads as waiting for a phone.
  bool holds(std::string_view device) {
    return hub->device_status(device).value().last_event != "WebRTC signaling is waiting for a phone.";
  }

  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::unique_ptr<SignalingHub> hub = std::make_unique<SignalingHub>(HubOptions{.clock = [this] { return now; }});
};

// There are three grades of session. One made by client events alone may go at any time. One with
// a verified owner may go once it has not been used for about a minute: 61 s is enough, 30 s is
// not. One the administrator has touched stays for good. The rows also show which requests renew a
// session: polls of offers and answers do, status reads and client events do not.
TEST_F(FullRelayTest, ANewDeviceTakesThePlaceOfASessionNobodyUses) {
  auto microphone_off = [](DesiredCameraSettings& s) {
    s.microphone_enabled = false;
    return true;
  };
  auto metadata = [this] { ASSERT_TRUE(hub->set_phone_metadata("x", {}).has_value()); };
  struct Case {
    const char* name;
    std::function<void()> history;
    bool dropped;
  } cases[] = {
      {"client events alone, even a moment ago",
       [&] {
         ASSERT_TRUE(hub->record_client_event("x", "boot", "").has_value());
         pass(std::chrono::seconds(1));
         ASSERT_TRUE(hub->record_client_event("x", "camera", "").has_value());
       },
       true},
      {"an owner silent for a minute", [&] { metadata(); pass(std::chrono::seconds(61)); }, true},
      {"an owner heard 30 s ago", [&] { metadata(); pass(std::chrono::seconds(30)); }, false},
      {"client events do not keep an owner's session",
       [&] {
         metadata();
         pass(std::chrono::seconds(61));
         ASSERT_TRUE(hub->record_client_event("x", "boot", "").has_value());
       },
       true},
      {"status reads do not keep it",
       [&] {
         metadata();
         pass(std::chrono::seconds(61));
         (void)hub->device_status("x");
         (void)hub->list_receivers("x");
       },
       true},
      {"a receiver polling its offer keeps it",
       [&] {
         metadata();
         pass(std::chrono::seconds(61));
         (void)hub->phone_offer("x", "obs");
       },
       false},
      {"the phone reading its answer keeps it",
       [&] {
         metadata();
         pass(std::chrono::seconds(61));
         (void)hub->receiver_answer("x", "obs");
       },
       false},
      {"settings the administrator chose keep it for good",
       [&] {
         ASSERT_TRUE(hub->set_desired_settings("x", default_desired_settings()).has_value());
         pass(std::chrono::hours(10));
       },
       false},
      {"a reset by the administrator keeps it for good",
       [&] {
         ASSERT_TRUE(hub->reset_session("x").has_value());
         pass(std::chrono::hours(10));
       },
       false},
      {"a dashboard switch (the administrator's update) keeps it for good",
       [&] {
         ASSERT_TRUE(hub->update_desired_settings("x", Standing::administrator, microphone_off).has_value());
         pass(std::chrono::hours(10));
       },
       false},
      {"the owner's own update keeps it only while the owner is heard",
       [&] {
         ASSERT_TRUE(hub->update_desired_settings("x", Standing::verified, microphone_off).has_value());
         pass(std::chrono::seconds(61));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.history();
    // Filling comes after the history, so the other phones have just spoken and "x" is the only
    // session that could make room. The default session is not given up either.
    fill(0);
    ASSERT_EQ(hub->session_count().value(), max_sessions);

    auto offered = hub->set_phone_offer("newcomer", "obs", sdp("offer", "o"));
    if (c.dropped) {
      EXPECT_TRUE(offered.value());
      EXPECT_FALSE(holds("x"));
    } else {
      // With no place to be had, the newcomer gets an error and nothing is pushed out. A client
      // event for the new id meets the same bound, because it would need a session too.
      ASSERT_FALSE(offered.has_value());
      EXPECT_EQ(offered.error().message(), session_limit_message);
      EXPECT_TRUE(holds("x"));
      EXPECT_FALSE(hub->record_client_event("newcomer", "boot", "").has_value());
    }
    EXPECT_EQ(hub->session_count().value(), max_sessions);
    EXPECT_TRUE(holds("busy-7")) << "a live session is never the one to go";
  }
}

// When filling starts the owners have been idle for 135 and 130 s, the event sessions for only 125
// and 120 s. The event sessions still go first, so the grade decides before the age. Within a
// grade the longest idle goes first.
TEST_F(FullRelayTest, SessionsOfClientEventsGoFirstThenTheLongestIdle) {
  ASSERT_TRUE(hub->set_phone_metadata("default", {}).has_value());  // idle, but the routes without an id need it
  ASSERT_TRUE(hub->set_phone_metadata("owner-old", {}).has_value());
  pass(std::chrono::seconds(5));
  ASSERT_TRUE(hub->set_phone_metadata("owner-newer", {}).has_value());
  pass(std::chrono::seconds(5));
  ASSERT_TRUE(hub->record_client_event("event-old", "boot", "").has_value());
  pass(std::chrono::seconds(5));
  ASSERT_TRUE(hub->record_client_event("event-new", "boot", "").has_value());
  pass(std::chrono::seconds(120));
  fill(0);
  const std::vector<std::string> candidates = {"event-old", "event-new", "owner-old", "owner-newer"};
  std::vector<std::string> order;
  // The newcomers report metadata and are live at once, so none takes the place of the one before.
  for (const char* device : {"new-1", "new-2", "new-3", "new-4"}) {
    ASSERT_TRUE(hub->set_phone_metadata(device, {}).has_value()) << device;
    for (const auto& gone : candidates) {
      // Writes down each candidate when it is first found missing. One newcomer takes one place,
      // so after four rounds `order` is the sequence in which they went.
      if (std::find(order.begin(), order.end(), gone) == order.end() && !holds(gone)) order.push_back(gone);
    }
    EXPECT_EQ(hub->session_count().value(), max_sessions);
  }
  EXPECT_EQ(order, candidates);
  EXPECT_TRUE(holds("default"));
}

// The ids a profile names ("cam", "desk") come before made-up ones: they
// always find a session, are never dropped for one and take none of the
// made-up ids' places.
TEST_F(FullRelayTest, ConfiguredSourcesAlwaysFindASessionAndAreNeverDropped) {
  // Counts the default session as configured, so in this test it takes no made-up place. The hub
  // below then holds it and "desk" on top of `max_sessions` made-up ones.
  auto configured = [](std::string_view id) { return id == "cam" || id == "desk" || id == "default"; };
  hub = std::make_unique<SignalingHub>(HubOptions{.clock = [this] { return now; }, .configured = configured});
  // "desk" is idle and was made by a request without credential: the first
  // to go if it were made-up.
  ASSERT_TRUE(hub->record_client_event("desk", "boot", "").has_value());
  ASSERT_TRUE(hub->record_client_event("idle-made-up", "boot", "").has_value());
  pass(std::chrono::seconds(120));
  // "default" and "desk" do not count: every made-up place is taken only now.
  for (std::size_t i = 0; hub->session_count().value() < max_sessions + 2; ++i) {
    // The loop ends when `max_sessions` made-up sessions exist, "idle-made-up" among them. No
    // session is dropped on the way, since there is still a free place at each step.
    ASSERT_TRUE(hub->set_phone_metadata("busy-" + std::to_string(i), {}).has_value()) << i;
  }
  // The rows run in order on one hub and build on each other. The first uses up the only idle
  // made-up session, so the second finds nothing to drop. "cam" then raises the total without
  // freeing or taking a made-up place, which the last row confirms.
  struct Case {
    const char* device;
    bool stored;
    std::size_t sessions_after;
  } cases[] = {
      {"made-up-1", true, max_sessions + 2},   // takes the idle made-up session's place
      {"made-up-2", false, max_sessions + 2},  // every other made-up session is busy
      {"cam", true, max_sessions + 3},         // beyond the bound
      {"made-up-3", false, max_sessions + 3},  // and still no place for a made-up id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto offered = hub->set_phone_offer(c.device, "obs", sdp("offer", "o"));
    EXPECT_EQ(offered.has_value(), c.stored);
    if (!offered) {
      EXPECT_EQ(offered.error().message(), session_limit_message);
    }
    EXPECT_EQ(hub->session_count().value(), c.sessions_after);
  }
  EXPECT_FALSE(holds("idle-made-up"));
  EXPECT_TRUE(holds("desk")) << "an idle configured session is never the one to go";
  EXPECT_TRUE(holds("cam"));
}

// What the profiles name is kept with each session and follows the
// profiles: a made-up id a profile comes to name is no longer dropped or
// counted, one a profile no longer names may be dropped again.
TEST_F(FullRelayTest, SessionsFollowTheProfilesWhenTheyChange) {
  // The set is never edited. A change of profiles puts a new set into the pointer, and
  // `configured_generation` returns that pointer, so its value differs after each change. Both
  // callbacks refer to the variable and not to a copy, and therefore see the new set from the next
  // call on.
  auto names = std::make_shared<const std::set<std::string, std::less<>>>();
  auto configured = [&names](std::string_view id) { return names->contains(id); };
  hub = std::make_unique<SignalingHub>(HubOptions{
      .clock = [this] { return now; }, .configured = configured, .configured_generation = [&names] { return names; }});
  ASSERT_TRUE(hub->record_client_event("becomes-named", "boot", "").has_value());
  ASSERT_TRUE(hub->record_client_event("stays-made-up", "boot", "").has_value());
  pass(std::chrono::seconds(120));
  fill(0);  // every made-up place taken; the two idle ones go first
  // Naming the id takes it out of the made-up ones. The first newcomer can use the place it
  // leaves, so nobody is dropped. The second finds none free and takes that of "stays-made-up",
  // idle for 120 s.
  names = std::make_shared<const std::set<std::string, std::less<>>>(std::set<std::string, std::less<>>{"becomes-named"});
  ASSERT_TRUE(hub->set_phone_metadata("newcomer-1", {}).has_value());
  EXPECT_TRUE(holds("becomes-named")) << "named now: never the one to go";
  EXPECT_TRUE(holds("stays-made-up")) << "the named one left a made-up place free";
  ASSERT_TRUE(hub->set_phone_metadata("newcomer-2", {}).has_value());
  EXPECT_FALSE(holds("stays-made-up"));
  EXPECT_TRUE(holds("becomes-named"));

  names = std::make_shared<const std::set<std::string, std::less<>>>();  // the camera was deleted
  ASSERT_TRUE(hub->set_phone_metadata("newcomer-3", {}).has_value());
  EXPECT_FALSE(holds("becomes-named")) << "made-up again, idle, the first to go";
}

// A new id looks at what it may drop without asking about every session:
// `configured` runs for the new id alone, not for each of the 1,024 held
// (each such question copies and cleans an id under the relay's one lock).
TEST_F(FullRelayTest, ANewIdAsksWhetherAProfileNamesItForItselfAlone) {
  // Set back to 0 before each measured call, so that the questions asked while the hub was being
  // filled do not count.
  std::size_t asked = 0;
  hub = std::make_unique<SignalingHub>(HubOptions{.clock = [this] { return now; }, .configured = [&](std::string_view) {
                                                    ++asked;
                                                    return false;
                                                  }});
  ASSERT_TRUE(hub->record_client_event("idle", "boot", "").has_value());
  pass(std::chrono::seconds(120));
  fill(0);
  // "new-1" takes the place of "idle". It is known only from a client event itself, so "new-2" can
  // take its place in turn. Both calls therefore go through the search for a session to drop, the
  // part that must not ask about the others.
  for (const char* device : {"new-1", "new-2"}) {
    asked = 0;
    EXPECT_TRUE(hub->record_client_event(device, "boot", "").has_value());
    EXPECT_EQ(asked, 1u) << device;
  }
  EXPECT_FALSE(holds("idle"));
  asked = 0;
  EXPECT_TRUE(hub->record_client_event("new-2", "again", "").has_value());
  EXPECT_EQ(asked, 0u) << "a session it holds";
}

TEST_F(FullRelayTest, TheAdministratorIsNeverRefusedARelaySession) {
  // Three administrator writes go past the bound: chosen settings, a reset and an update. The
  // total becomes `max_sessions + 3`. Ids already held, such as "busy-9", keep working above the
  // bound, because only a new session has to find a place.
  fill(0);
  EXPECT_FALSE(hub->set_phone_metadata("phone", {}).has_value());
  auto chosen = default_desired_settings();
  chosen.resolution = "1920x1080";
  ASSERT_TRUE(hub->set_desired_settings("selected-camera", chosen).has_value());
  ASSERT_TRUE(hub->reset_session("reset-camera").has_value());
  // A dashboard toggle on a source nobody selected (a screen source, a
  // camera of another profile): stored beyond the bound, and kept.
  auto microphone_off = [](DesiredCameraSettings& s) {
    s.microphone_enabled = false;
    return true;
  };
  // The same change is tried with both standings, so that nothing but the standing can explain the
  // different outcome.
  auto owners = hub->update_desired_settings("cam-screen", Standing::verified, microphone_off);
  ASSERT_FALSE(owners.has_value()) << "an owner's write still meets the bound";
  EXPECT_EQ(owners.error().message(), session_limit_message);
  auto toggled = hub->update_desired_settings("cam-screen", Standing::administrator, microphone_off);
  ASSERT_TRUE(toggled.has_value() && toggled->has_value());
  EXPECT_EQ(hub->session_count().value(), max_sessions + 3);
  EXPECT_EQ(hub->desired_settings("selected-camera").value(), chosen);
  EXPECT_TRUE(hub->set_phone_metadata("busy-9", {}).has_value()) << "known devices keep working";

  // Every live phone falls silent; newcomers then take their places, never the administrator's.
  pass(std::chrono::hours(1));
  // Apart from the default session, each of the `max_sessions` first sessions was a phone that is
  // now silent. That gives `max_sessions - 1` places, and each newcomer takes one and is live
  // afterwards. "one-more" is then refused although the administrator's three sessions have been
  // idle just as long.
  for (std::size_t i = 0; i + 1 < max_sessions; ++i) {  // as many as there are silent phones
    ASSERT_TRUE(hub->set_phone_metadata("newcomer-" + std::to_string(i), {}).has_value()) << i;
  }
  EXPECT_FALSE(hub->set_phone_metadata("one-more", {}).has_value());
  EXPECT_FALSE(hub->desired_settings("cam-screen").value().microphone_enabled);
  EXPECT_EQ(hub->desired_settings("selected-camera").value(), chosen);
}

// What a stranger's claimed ids can put in the relay: every value filled to
// its bound. The made-up sessions together stay within their bytes however
// many there are; configured sources neither count nor are refused.
class MadeUpBytesTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  void pass(std::chrono::seconds s) { now += s; }

  // An offer, capabilities, metadata and a list of candidates, each near its
  // bound (about 110 KiB); true when every one was stored. A write is either
  // stored or refused for the bound.
  bool fill(std::string_view device) {
    // Goes on after a refusal, since a smaller value may still fit where a larger one did not.
    // `false` therefore means that at least one write was refused, not that the session holds
    // nothing.
    bool stored = true;
    // Takes results with and without a value, since only the error is looked at. The bound is
    // checked after each single write, so going over it for a moment would show too.
    auto note = [&](auto result) {
      if (!result) {
        EXPECT_EQ(result.error().message(), session_limit_message) << device;
        stored = false;
      }
      EXPECT_LE(hub->made_up_bytes().value(), bound) << device;
    };
    note(hub->set_phone_offer(device, "obs", sdp("offer", std::string(max_description_bytes - 5, 'o'))));
    records::PhoneCapabilities capabilities;
    capabilities.active_label = std::string(max_capabilities_bytes - 512, 'c');
    note(hub->set_phone_capabilities(device, capabilities));
    records::PhoneMetadata metadata;
    metadata.camera_label = std::string(max_metadata_bytes - 512, 'm');
    note(hub->set_phone_metadata(device, metadata));
    // Each candidate is 1900 letters and 16 bytes of frame, so the eight add about 15 KB.
    for (int i = 0; i < 8; ++i) note(hub->add_phone_ice(device, "obs", {json::Value(std::string(1900, 'i'))}));
    return stored;
  }
  // What of `fill`'s values the session still holds, as a reader sees them.
  std::size_t held(std::string_view device) {
    // A session that was dropped, or never made, reads as empty and gives 0. Reading the offer and
    // the candidates counts as a receiver's request, so calling this renews the session. Tests
    // that depend on idle times have to allow for that.
    auto status = hub->device_status(device).value();
    auto offer = hub->phone_offer(device, "obs").value();
    std::size_t bytes = offer ? offer->sdp.size() : 0;
    if (status.phone_capabilities) bytes += status.phone_capabilities->active_label.size();
    if (status.phone_metadata) bytes += status.phone_metadata->camera_label.size();
    auto candidates = hub->phone_ice(device, "obs").value();
    for (const auto& c : candidates) bytes += c.candidate.as_string().size();
    return bytes;
  }
  // The clock is put in last and replaces any the caller gave, so each hub in this fixture runs on
  // `now`.
  void restart(HubOptions options) {
    options.clock = [this] { return now; };
    hub = std::make_unique<SignalingHub>(std::move(options));
  }

  const std::size_t bound = admission::policy::relay_made_up_bytes;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::unique_ptr<SignalingHub> hub = std::make_unique<SignalingHub>(HubOptions{.clock = [this] { return now; }});
};

TEST_F(MadeUpBytesTest, LivePhonesOfMadeUpIdsFillTheBoundAndTheNextIsRefused) {
  // The clock stands still during the test, so all sessions are live and none may be dropped. New
  // ids can only be refused once the bytes are used up.
  std::size_t refused = 0;
  for (int i = 0; i < 200; ++i) {
    if (!fill("made-up-" + std::to_string(i))) ++refused;
  }
  EXPECT_GT(refused, 100u) << "some 70 sessions of this size fit";
  // A session takes about 110 KiB, so less than 128 KiB may remain unused. A count that is too
  // high, or one that keeps the bytes of refused writes, would stop the relay earlier.
  EXPECT_GT(hub->made_up_bytes().value(), bound - 128 * 1024) << "the bound is used, not left empty";
  std::size_t values = 0;
  for (int i = 0; i < 200; ++i) values += held("made-up-" + std::to_string(i));
  EXPECT_LE(values, bound) << "what readers find is no more than what was counted";
  EXPECT_GT(held("made-up-0"), 100'000u) << "a live phone is never the one to go";

  // A live phone at the bound still renegotiates: its new offer replaces
  // the old one and its candidates.
  auto again = hub->set_phone_offer("made-up-0", "obs", sdp("offer", std::string(max_description_bytes - 5, 'n')));
  // The old offer and its eight candidates are taken off the count as the new offer goes in. The
  // new one has the same length, so the total falls even at the bound, and the candidate added
  // next has room.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(hub->phone_offer("made-up-0", "obs").value()->sdp[0], 'n');
  EXPECT_TRUE(hub->add_phone_ice("made-up-0", "obs", {json::Value(std::string(1900, 'i'))}).has_value());
  EXPECT_LE(hub->made_up_bytes().value(), bound);
}

TEST_F(MadeUpBytesTest, AtTheBoundTheOldestIdleMadeUpSessionGoesFirst) {
  constexpr int old_sessions = 100;
  // The result is ignored on purpose: the bound is met after some 70 sessions, and from then on a
  // fill may be refused or may push out an old session. The second between them gives each a
  // different age.
  for (int i = 0; i < old_sessions; ++i) {
    fill("old-" + std::to_string(i));
    pass(std::chrono::seconds(1));
  }
  pass(std::chrono::seconds(120));  // every one idle, the lower numbers longest
  for (int i = 0; i < 20; ++i) {
    // Each new session needs about 110 KiB and finds only idle sessions in the way, so old ones
    // must go until it is stored whole.
    ASSERT_TRUE(fill("new-" + std::to_string(i))) << i;
    ASSERT_TRUE(held("new-" + std::to_string(i)) > 100'000u) << i;
  }
  // The sessions that went are the oldest ones, in order: no older one
  // stayed while a newer one went.
  std::size_t gone = 0;
  while (held("old-" + std::to_string(gone)) == 0) ++gone;
  // Each of the 20 new sessions needs about as many bytes as an old one gives back. The loop below
  // then looks for a gap, a missing session above the first one still there, which would mean that
  // the order was broken.
  EXPECT_GE(gone, 20u);
  for (int i = static_cast<int>(gone); i < old_sessions; ++i) {
    if (held("old-" + std::to_string(i)) == 0) {
      EXPECT_TRUE(false) << "old-" << i << " went while old-" << gone << " stayed";
      break;
    }
  }
  // The reads above were a receiver's: every old one is live again. Once
  // they are idle, one whose owner came back is no longer the next to go.
  pass(std::chrono::seconds(120));
  // Polling an offer renews the new sessions. Without it they would be idle for 120 s too, and
  // could be the ones to go.
  for (int i = 0; i < 20; ++i) (void)hub->phone_offer("new-" + std::to_string(i), "obs");  // still watched
  // `next` is the first in line. `back` comes after it and is renewed by the empty metadata its
  // owner sends, so it has to be passed over.
  const std::string next = "old-" + std::to_string(gone), back = "old-" + std::to_string(gone + 1);
  ASSERT_TRUE(hub->set_phone_metadata(back, {}).has_value());
  ASSERT_TRUE(fill("new-last"));
  EXPECT_FALSE(hub->device_status(next).value().phone_capabilities.has_value());
  EXPECT_TRUE(hub->device_status(back).value().phone_metadata.has_value());
}

TEST_F(MadeUpBytesTest, ConfiguredSourcesKeepWorkingAndKeepTheirData) {
  // A profile names "cam"; its screen and avatar sources are its own.
  restart(HubOptions{.configured = [](std::string_view id) {
    return id == "cam" || id == "cam-screen" || id == "cam-avatar" || id == "default";
  }});
  // Fills the made-up share completely, so that the configured devices arrive when nothing is left
  // of it.
  for (int i = 0; i < 100; ++i) fill("made-up-" + std::to_string(i));
  const std::size_t made_up = hub->made_up_bytes().value();
  EXPECT_FALSE(fill("made-up-screen")) << "a made-up id's screen is made-up too";
  for (const char* device : {"cam", "cam-screen", "cam-avatar"}) {
    SCOPED_TRACE(device);
    EXPECT_TRUE(fill(device));
    // Compared for equality: a configured session may neither add to the count nor push a made-up
    // one out to make room.
    EXPECT_EQ(hub->made_up_bytes().value(), made_up) << "configured sessions do not count";
  }
  // Made-up sessions come and go beside them; the configured ones stay whole.
  pass(std::chrono::hours(1));
  // After an hour the first made-up sessions are idle and give way to the later ones. The
  // configured sessions have been idle just as long and must still hold all their data.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(fill("later-" + std::to_string(i))) << i;
  for (const char* device : {"cam", "cam-screen", "cam-avatar"}) {
    SCOPED_TRACE(device);
    EXPECT_GT(held(device), 100'000u);
    EXPECT_TRUE(hub->set_phone_offer(device, "obs", sdp("offer", "o")).has_value());
  }
  EXPECT_LE(hub->made_up_bytes().value(), bound);
}

// The profiles decide what counts: a made-up session a profile comes to
// name leaves the count with its bytes, and counts again when dropped from it.
TEST_F(MadeUpBytesTest, TheCountFollowsTheProfiles) {
  // As in the session test above, the profiles change by a new set in the pointer. Here it is the
  // bytes that have to move with them, not only the places.
  auto names = std::make_shared<const std::set<std::string, std::less<>>>();
  restart(HubOptions{.configured = [&names](std::string_view id) { return names->contains(id); },
                     .configured_generation = [&names] { return names; }});
  for (int i = 0; i < 100; ++i) fill("phone-" + std::to_string(i));
  EXPECT_FALSE(fill("becomes-named"));
  const std::size_t full = hub->made_up_bytes().value();
  // Naming two phones takes some 220 KiB out of the count, and "newcomer" needs about 110 KiB, so
  // it fits and the total ends no higher than before.
  names = std::make_shared<const std::set<std::string, std::less<>>>(
      std::set<std::string, std::less<>>{"phone-0", "phone-1"});
  EXPECT_TRUE(fill("newcomer")) << "the named ones' bytes left the count";
  EXPECT_GT(held("phone-0"), 100'000u);
  EXPECT_LE(hub->made_up_bytes().value(), full);

  // Made-up again, they count again, past the bound if need be: nothing
  // more is stored until live sessions fall idle and go.
  names = std::make_shared<const std::set<std::string, std::less<>>>();
  // The two phones' bytes are back in the count beside those of "newcomer", which puts it above
  // the bound. Even a write as small as empty metadata is then refused. The live sessions are left
  // alone, and 120 s later they are idle and can make room.
  auto another = hub->set_phone_metadata("another", {});
  ASSERT_FALSE(another.has_value());
  EXPECT_EQ(another.error().message(), session_limit_message);
  EXPECT_GT(held("phone-1"), 100'000u);
  pass(std::chrono::seconds(120));
  EXPECT_TRUE(fill("another"));
  EXPECT_LE(hub->made_up_bytes().value(), bound);
}

// Whether the relay counts a phone as connected, on a clock the test moves.
TEST(PhoneConnectedTest, ThePhoneCountsWhileItsOwnersRequestsKeepComing) {
  using Clock = std::chrono::steady_clock;
  using Step = std::function<void(SignalingHub&)>;
  // The steps fall into three kinds. Metadata, an offer and a ready preview come from the phone
  // and can connect it. Polls of the answer, the candidates and the settings only keep a
  // connection alive. The rest do neither.
  const Step metadata = [](SignalingHub& h) { ASSERT_TRUE(h.set_phone_metadata("cam", {}).has_value()); };
  const Step offer = [](SignalingHub& h) { ASSERT_TRUE(h.set_phone_offer("cam", "obs", sdp("offer", "o")).value()); };
  const Step ready = [](SignalingHub& h) { ASSERT_TRUE(h.mark_preview_ready("cam").has_value()); };
  const Step answer_poll = [](SignalingHub& h) { (void)h.receiver_answer("cam", "obs"); };
  const Step candidates_poll = [](SignalingHub& h) { (void)h.receiver_ice("cam", "obs"); };
  // The standing makes this the phone's own poll. Without it the same read is the dashboard's and
  // says nothing about the phone.
  const Step settings_poll = [](SignalingHub& h) { (void)h.desired_settings("cam", Standing::verified); };
  const Step dashboard_read = [](SignalingHub& h) { (void)h.desired_settings("cam"); };
  const Step viewer_poll = [](SignalingHub& h) { (void)h.phone_offer("cam", "obs"); };
  const Step status_read = [](SignalingHub& h) { (void)h.device_status("cam"); };
  const Step startup_event = [](SignalingHub& h) { ASSERT_TRUE(h.record_client_event("cam", "boot", "").has_value()); };
  struct Case {
    const char* name;
    Step first;         // at 0 s
    Step every_second;  // from 1 s to 30 s, or nothing
    bool connected_at_once;
    bool connected_at_30s;
  } cases[] = {
      {"metadata, then the settings poll", metadata, settings_poll, true, true},
      {"an offer, then the answer poll", offer, answer_poll, true, true},
      {"preview ready, then the candidates poll", ready, candidates_poll, true, true},
      {"the tab closed after its offer", offer, nullptr, true, false},
      {"only the dashboard reads its settings", metadata, dashboard_read, true, false},
      {"only the viewer polls its offer", offer, viewer_poll, true, false},
      {"only status reads", metadata, status_read, true, false},
      {"start-up events need no credential", metadata, startup_event, true, false},
      {"polls of a phone that never offered or reported", settings_poll, answer_poll, false, false},
  };
  // A phone counts as gone after 10 s, so a step each second keeps it connected if it counts at
  // all, and 30 s are ample for it to lapse if it does not. In the last row the phone polls all
  // the time but was never connected, so there is nothing to keep alive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    SignalingHub hub(HubOptions{.clock = [&] { return now; }});
    ASSERT_TRUE(hub.register_receiver("cam", "obs").value());
    c.first(hub);
    // Has to be read before the clock moves, because the loop changes the answer in several of the
    // cases.
    bool reported = hub.device_status("cam").value().phone_connected;
    for (int second = 1; second <= 30; ++second) {
      // The clock moves first, so the steps run at 1, 2 and so on up to 30 s, and the last one is
      // 0 s old when the result is read.
      now += std::chrono::seconds(1);
      if (c.every_second) c.every_second(hub);
    }
    EXPECT_EQ(hub.device_status("cam").value().phone_connected, c.connected_at_30s);
    EXPECT_EQ(reported, c.connected_at_once);
  }
}

// Asks for the status on both sides of the limit: connected at 9.999 s of silence, no longer at
// exactly 10 s.
TEST(PhoneConnectedTest, AfterTenSilentSecondsOnlyAnOfferOrReportBringsThePhoneBack) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  SignalingHub hub(HubOptions{.clock = [&] { return now; }});
  auto connected = [&] { return hub.device_status("cam").value().phone_connected; };
  ASSERT_TRUE(hub.set_phone_metadata("cam", {}).has_value());
  now += std::chrono::milliseconds(9999);
  EXPECT_TRUE(connected());
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(connected()) << "none for 10 s";
  (void)hub.desired_settings("cam", Standing::verified);
  // Once the connection has lapsed, a poll cannot restore it, although the same poll in time would
  // have kept it. The offer below does.
  EXPECT_FALSE(connected()) << "a page that polls but sends nothing is not a connected phone";
  ASSERT_TRUE(hub.set_phone_offer("cam", "obs", sdp("offer", "o")).value());
  EXPECT_TRUE(connected());
  EXPECT_TRUE(hub.device_status("cam").value().phone_metadata.has_value()) << "the last report stays readable";
}

// The callback works on the stored settings, or on the defaults for a new device, and its return
// value decides whether the change is kept. There are three outcomes: an error, an empty optional
// when the callback declines, and the settings as stored. In the first call "24" is written and
// then thrown away.
TEST_F(HubTest, UpdatingDesiredSettingsIsOneStepThatMayRefuse) {
  auto refused = hub.update_desired_settings("cam", Standing::verified, [](DesiredCameraSettings& s) {
    s.frame_rate = "24";
    return false;
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_EQ(hub.session_count().value(), 1u);  // a refusal makes no session
  EXPECT_EQ(hub.desired_settings("cam").value(), default_desired_settings());

  auto stored = hub.update_desired_settings("cam", Standing::verified, [](DesiredCameraSettings& s) {
    EXPECT_TRUE(s.microphone_enabled);  // starts from what is stored
    s.frame_rate = "60";
    return true;
  });
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->frame_rate, "60");
  EXPECT_EQ(hub.desired_settings("cam").value().frame_rate, "60");
  EXPECT_EQ(status_text("cam"), "PC camera settings updated.");

  // A change whose texts pass their bounds is refused whole, and a new
  // device gets no session from it.
  for (auto text : {&DesiredCameraSettings::resolution, &DesiredCameraSettings::background_mode,
                    &DesiredCameraSettings::background_color, &DesiredCameraSettings::avatar_id}) {
    // Tries each text on a device with a session and on one without. The microphone is changed
    // together with the oversized text, so a partly stored change would show in the last check of
    // this block. Two sessions remain, the default and "cam".
    for (const char* device : {"cam", "unseen"}) {
      auto big = hub.update_desired_settings(device, Standing::verified, [&](DesiredCameraSettings& s) {
        s.microphone_enabled = false;
        s.*text = std::string(950'000, 'x');
        return true;
      });
      ASSERT_FALSE(big.has_value());
      EXPECT_EQ(big.error().message(), too_large_message);
    }
  }
  EXPECT_EQ(hub.session_count().value(), 2u);
  EXPECT_TRUE(hub.desired_settings("cam").value().microphone_enabled);

  // Eight writers, each setting its own field: none is lost.
  std::vector<std::thread> pool;
  // Each writer changes one field but stores the whole record. Reading, changing and storing must
  // therefore happen under one lock: with separate steps, a writer could put back a neighbour's
  // old value.
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([this, t] {
      for (int r = 0; r < 200; ++r) {
        (void)hub.update_desired_settings("cam", Standing::verified, [&](DesiredCameraSettings& s) {
          switch (t) {
            case 0: s.resolution = "1280x720"; break;
            case 1: s.background_mode = "blur"; break;
            case 2: s.background_color = "#00ff00"; break;
            // The values run from 1 to 50, in the last round 199 % 50 + 1 = 50. They are never 0,
            // the default, so a lost write can be told from a stored one.
            case 3: s.background_blur = static_cast<std::uint8_t>(r % 50 + 1); break;
            case 4: s.avatar_id = "none"; break;
            case 5: s.max_width = 1920; break;
            case 6: s.max_height = 1080; break;
            default: s.system_audio_enabled = true; break;
          }
          return true;
        });
      }
    });
  }
  for (auto& th : pool) th.join();
  auto last = hub.desired_settings("cam").value();
  EXPECT_EQ(last.resolution, "1280x720");
  // No writer touches the frame rate. The "60" stored before they started must have come through
  // all 1600 updates.
  EXPECT_EQ(last.frame_rate, "60");
  EXPECT_EQ(last.background_mode, "blur");
  EXPECT_EQ(last.background_color, "#00ff00");
  EXPECT_GT(last.background_blur, 0);
  EXPECT_EQ(last.avatar_id, "none");
  EXPECT_EQ(last.max_width, 1920u);
  EXPECT_EQ(last.max_height, 1080u);
  EXPECT_TRUE(last.system_audio_enabled);
}

}  // namespace
}  // namespace velto::signaling
