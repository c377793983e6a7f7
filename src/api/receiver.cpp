#include "api/receiver.hpp"

#include <string>

#include "api/receiver_access.hpp"
#include "auth/device_owners.hpp"
#include "api/relay_reply.hpp"
#include "http/extract.hpp"
#include "ids/ids.hpp"
#include "log/log.hpp"
#include "records/signaling.hpp"
#include "signaling/hub.hpp"

namespace velto::api {
namespace {

using http::Headers;
using http::Json;
using http::PathParams;
using http::Response;
using StatePtr = std::shared_ptr<state::AppState>;

std::string device_key(const PathParams& path) {
  auto id = path.get("device_id");
  // Routes without a device id have no such parameter.
  bool named = false;
  for (const auto& [name, value] : path.values()) named = named || name == "device_id";
  return named ? ids::sanitize_id(id) : std::string("default");
}

Response offer(const StatePtr& state, const Headers& headers, const PathParams& path) {
  if (!has_receiver_access(*state, headers)) return Response::status_only(401);
  std::string key = device_key(path);
  auto receiver_id = path.get("receiver_id");
  // Reading announces the receiver, so that the phone finds it in the list.
  // A relay full of devices still answers the read, as for any unknown device.
  if (auto registered = state->signaling->register_receiver(key, receiver_id);
      !registered && registered.error().message() != signaling::session_limit_message) {
    return relay_failure(registered.error());
  }
  auto stored = state->signaling->phone_offer(key, receiver_id);
  if (!stored) return relay_failure(stored.error());
  return json_reply(records::write_web_rtc_description(*stored));
}

Response answer(const StatePtr& state, const Headers& headers, const PathParams& path,
                records::WebRtcDescription description) {
  if (!has_receiver_access(*state, headers)) return Response::status_only(401);
  std::string key = device_key(path);
  auto stored = state->signaling->set_receiver_answer(key, path.get("receiver_id"), std::move(description));
  if (stored && *stored) {
    // A receiver with the key answered: the device is really used, and its
    // owner is no longer one a new claim may replace. The first time this
    // writes the settings file; a failed write is tried again at the next
    // answer and does not change this one's.
    if (auto used = auth::mark_device_connected(state->owners, ids::base_device_id(key)); !used) {
      log::warn(log::web, "failed to save device owner", {log::error_field(used.error()), log::cause_field(used.error())});
    }
  }
  return stored_or_refused(stored);
}

Response phone_candidates(const StatePtr& state, const Headers& headers, const PathParams& path) {
  if (!has_receiver_access(*state, headers)) return Response::status_only(401);
  auto list = state->signaling->phone_ice(device_key(path), path.get("receiver_id"));
  if (!list) return relay_failure(list.error());
  return json_reply(records::write_ice_candidates(*list));
}

Response add_candidate(const StatePtr& state, const Headers& headers, const PathParams& path,
                       records::IceCandidate candidate) {
  if (!has_receiver_access(*state, headers)) return Response::status_only(401);
  return stored_or_refused(
      state->signaling->add_receiver_ice(device_key(path), path.get("receiver_id"), std::move(candidate)));
}

}  // namespace

void bind_receiver_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  using records::parse_ice_candidate_body;
  using records::parse_web_rtc_description_body;

  for (const char* name : {"get_receiver_offer", "get_device_receiver_offer"}) {
    handlers.bind(name, http::handler([state](PathParams path, const Headers& headers) {
                    return offer(state, headers, path);
                  }));
  }
  for (const char* name : {"post_receiver_answer", "post_device_receiver_answer"}) {
    handlers.bind(name, http::handler([state](PathParams path, const Headers& headers,
                                              Json<parse_web_rtc_description_body> body) {
                    return answer(state, headers, path, std::move(body.value));
                  }));
  }
  for (const char* name : {"get_receiver_ice", "get_device_receiver_ice"}) {
    handlers.bind(name, http::handler([state](PathParams path, const Headers& headers) {
                    return phone_candidates(state, headers, path);
                  }));
  }
  for (const char* name : {"post_receiver_ice", "post_device_receiver_ice"}) {
    handlers.bind(name, http::handler([state](PathParams path, const Headers& headers,
                                              Json<parse_ice_candidate_body> body) {
                    return add_candidate(state, headers, path, std::move(body.value));
                  }));
  }

  // The ids are logged as decoded and checked against nothing; the relay is
  // not touched.
  handlers.bind("post_receiver_event",
                http::handler([state](PathParams path, const Headers& headers,
                                      Json<records::parse_receiver_event_body> body) {
                  if (!has_receiver_access(*state, headers)) return Response::status_only(401);
                  log::info(log::web, "receiver event",
                            {{"device_id", std::string(path.get("device_id"))},
                             {"receiver_id", std::string(path.get("receiver_id"))},
                             {"event", body.value.event}});
                  return Response::status_only(204);
                }));
}

}  // namespace velto::api
