/*
 * Turns each phone request into a relay call. A Phone is built first, pairing the outcome of the
 * owner check with the device key to act on; a handler then answers 401 or asks the signaling
 * relay and translates its result. Most routes come in pairs that share one handler: one acts on
 * the session "default", the other on the device id in the path. The start-up event route has no
 * owner check and bounds its own fields instead.
 */
#include "api/phone.hpp"

#include <string>

#include "api/access.hpp"
#include "api/relay_reply.hpp"
#include "http/extract.hpp"
#include "ids/ids.hpp"
#include "log/log.hpp"
#include "records/phone_reports.hpp"
#include "records/signaling.hpp"

namespace velto::api {
namespace {

using http::Headers;
using http::Json;
using http::PathParams;
using http::PeerAddress;
using http::Response;
using StatePtr = std::shared_ptr<state::AppState>;

// Both bounds are compared with size(), so they count bytes, not characters: a phase of 64 bytes
// passes and one of 65 is answered with 400. Text with multi-byte characters reaches them sooner.
constexpr std::size_t max_phase_bytes = 64;
constexpr std::size_t max_detail_bytes = 160;

// Which session a request acts on, once its owner check has passed.
struct Phone {
  // Starts as false, so a Phone that went through no check is refused by the handlers.
  bool owner = false;
  // Meaningful only while owner is true; path_phone leaves it empty after a failed check.
  std::string device_key;
};

// The key is "default" even when the check fails, so a handler must go by owner and not by whether
// the key is empty.
Phone default_phone(const state::AppState& state, const Headers& headers) {
  return {check_owner_default(state, headers), "default"};
}

// The owner check gets the id as the path gives it, while the relay gets the sanitized form. No
// key is made for a caller who is not the owner.
Phone path_phone(const state::AppState& state, const Headers& headers, const PathParams& path) {
  std::string id(path.get("device_id"));
  bool owner = check_owner(state, headers, id);
  return {owner, owner ? ids::sanitize_id(id) : std::string()};
}

// For relay calls that return no value: success is 204, and there is no 404 as in
// stored_or_refused. An error that relay_failure does not recognise leaves here as a StoreFault
// exception.
Response done(const Result<void>& result) {
  if (!result) return relay_failure(result.error());
  return Response::status_only(204);
}

// The relay result has three outcomes: an error, false for a session it does not know, and true
// for a stored offer. They are told apart here rather than in stored_or_refused because a stored
// offer has one more step to do.
Response offer(const StatePtr& state, const Phone& phone, std::string_view receiver_id,
               const PeerAddress& peer, records::WebRtcDescription description) {
  if (!phone.owner) return Response::status_only(401);
  auto stored = state->signaling->set_phone_offer(phone.device_key, receiver_id, std::move(description));
  if (!stored) return relay_failure(stored.error());
  // Leaving here keeps an offer that was not stored from being recorded as a successful
  // connection.
  if (!*stored) return Response::status_only(404);
  // After the relay's lock is released: the settings file is written here.
  state::record_successful_connection(*state, peer.data());
  return Response::status_only(204);
}

// A relay call that succeeds is answered with 200 and a body; no branch gives 404. A polling phone
// therefore learns from the body, not from the status, what the relay returned.
Response answer(const StatePtr& state, const Phone& phone, std::string_view receiver_id) {
  if (!phone.owner) return Response::status_only(401);
  auto answer = state->signaling->receiver_answer(phone.device_key, receiver_id);
  if (!answer) return relay_failure(answer.error());
  return json_reply(records::write_web_rtc_description(*answer));
}

// Reads the receiver's list, while add_candidate below adds to the phone's own. The list goes out
// just as the relay returned it.
Response receiver_candidates(const StatePtr& state, const Phone& phone, std::string_view receiver_id) {
  if (!phone.owner) return Response::status_only(401);
  auto list = state->signaling->receiver_ice(phone.device_key, receiver_id);
  if (!list) return relay_failure(list.error());
  return json_reply(records::write_ice_candidates(*list));
}

// Answers 204 or 404 by the relay's bool; a full candidate list becomes 429 and a value beyond its
// bound 413, both through relay_failure.
Response add_candidate(const StatePtr& state, const Phone& phone, std::string_view receiver_id,
                       records::IceCandidate candidate) {
  if (!phone.owner) return Response::status_only(401);
  return stored_or_refused(state->signaling->add_phone_ice(phone.device_key, receiver_id, std::move(candidate)));
}

// Takes no receiver id because the mark belongs to the device's session as a whole.
Response preview_ready(const StatePtr& state, const Phone& phone) {
  if (!phone.owner) return Response::status_only(401);
  return done(state->signaling->mark_preview_ready(phone.device_key));
}

// Kept per device like the preview mark, so every receiver of that device shares one report.
Response metadata(const StatePtr& state, const Phone& phone, records::PhoneMetadata report) {
  if (!phone.owner) return Response::status_only(401);
  return done(state->signaling->set_phone_metadata(phone.device_key, std::move(report)));
}

}  // namespace

// Each lambda holds its own copy of the shared pointer, so the state outlives the handlers that
// use it. The path parameters are the lambda's own too, which keeps the receiver id passed on as a
// view valid for the whole call.
void bind_phone_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  using records::parse_ice_candidate_body;
  using records::parse_web_rtc_description_body;

  // The body reaches the lambda already parsed, so parsing comes before the owner check inside
  // offer.
  handlers.bind("post_phone_offer",
                http::handler([state](PathParams path, const Headers& headers, PeerAddress peer,
                                      Json<parse_web_rtc_description_body> body) {
                  return offer(state, default_phone(*state, headers), path.get("receiver_id"), peer,
                               std::move(body.value));
                }));
  // Differs from the route above only in taking its key and owner check from the path's device id.
  handlers.bind("post_device_phone_offer",
                http::handler([state](PathParams path, const Headers& headers, PeerAddress peer,
                                      Json<parse_web_rtc_description_body> body) {
                  return offer(state, path_phone(*state, headers, path), path.get("receiver_id"), peer,
                               std::move(body.value));
                }));
  handlers.bind("get_phone_answer", http::handler([state](PathParams path, const Headers& headers) {
                  return answer(state, default_phone(*state, headers), path.get("receiver_id"));
                }));
  handlers.bind("get_device_phone_answer", http::handler([state](PathParams path, const Headers& headers) {
                  return answer(state, path_phone(*state, headers, path), path.get("receiver_id"));
                }));
  handlers.bind("get_phone_ice", http::handler([state](PathParams path, const Headers& headers) {
                  return receiver_candidates(state, default_phone(*state, headers), path.get("receiver_id"));
                }));
  handlers.bind("get_device_phone_ice", http::handler([state](PathParams path, const Headers& headers) {
                  return receiver_candidates(state, path_phone(*state, headers, path), path.get("receiver_id"));
                }));
  handlers.bind("post_phone_ice", http::handler([state](PathParams path, const Headers& headers,
                                                        Json<parse_ice_candidate_body> body) {
                  return add_candidate(state, default_phone(*state, headers), path.get("receiver_id"),
                                       std::move(body.value));
                }));
  handlers.bind("post_device_phone_ice", http::handler([state](PathParams path, const Headers& headers,
                                                               Json<parse_ice_candidate_body> body) {
                  return add_candidate(state, path_phone(*state, headers, path), path.get("receiver_id"),
                                       std::move(body.value));
                }));

  // A body of a preview-ready report is never read.
  handlers.bind("post_phone_preview_ready", http::handler([state](const Headers& headers) {
                  return preview_ready(state, default_phone(*state, headers));
                }));
  handlers.bind("post_device_phone_preview_ready", http::handler([state](PathParams path, const Headers& headers) {
                  return preview_ready(state, path_phone(*state, headers, path));
                }));
  handlers.bind("post_phone_metadata",
                http::handler([state](const Headers& headers, Json<records::parse_phone_metadata_body> body) {
                  return metadata(state, default_phone(*state, headers), std::move(body.value));
                }));
  handlers.bind("post_device_phone_metadata",
                http::handler([state](PathParams path, const Headers& headers,
                                      Json<records::parse_phone_metadata_body> body) {
                  return metadata(state, path_phone(*state, headers, path), std::move(body.value));
                }));
  // Bound for a path device only, with no twin for "default", so the owner check and relay call
  // stand here instead of in a shared handler.
  handlers.bind("post_phone_capabilities",
                http::handler([state](PathParams path, const Headers& headers,
                                      Json<records::parse_phone_capabilities_body> body) {
                  Phone phone = path_phone(*state, headers, path);
                  if (!phone.owner) return Response::status_only(401);
                  return done(state->signaling->set_phone_capabilities(phone.device_key, std::move(body.value)));
                }));

  // No credential: the page reports its start-up before it may own anything.
  handlers.bind("post_phone_client_event",
                http::handler([state](PathParams path, Json<records::parse_phone_client_event_body> body) {
                  const auto& event = body.value;
                  // Tested before anything is logged or stored: a detail of 161 bytes is answered
                  // with 400 even if the phase is short, and leaves no trace in log or relay.
                  if (event.phase.size() > max_phase_bytes || event.detail.size() > max_detail_bytes) {
                    return Response::status_only(400);
                  }
                  // The same sanitizing as in path_phone, so the event is filed under the key that
                  // the owner's later requests will use.
                  std::string device_key = ids::sanitize_id(path.get("device_id"));
                  // Escaped text fields: a line break in the report cannot forge a log line.
                  log::emit_limited(log::Level::info, log::web, "phone startup event",
                                    {{"device_id", device_key}, {"phase", event.phase}, {"detail", event.detail}});
                  // The result of the limited log call is not looked at; the relay gets the report
                  // either way.
                  return done(state->signaling->record_client_event(device_key, event.phase, event.detail));
                }));
}

}  // namespace velto::api
