/*
 * Serves the relay's status, receiver lists and session reset over HTTP. Each route settles on a
 * device key, either the fixed "default" or the sanitized id from the path, and passes it with the
 * shared state to one of three helpers. Each helper asks state->signaling: an error goes out
 * through relay_failure, a result as JSON or an empty 204. Only the reset demands an administrator
 * session.
 */
#include "api/status.hpp"

#include <string>

#include "api/access.hpp"
#include "api/relay_reply.hpp"
#include "http/extract.hpp"
#include "ids/ids.hpp"
#include "records/signaling.hpp"

namespace velto::api {
namespace {

using http::Headers;
using http::PathParams;
using http::Response;
using StatePtr = std::shared_ptr<state::AppState>;

// Reads of a device without a session answer what a new one holds and
// create nothing. After the device's snapshot, whether avahi holds this
// PC's .local name now: the dashboard follows it with the status it reads.
Response status(const StatePtr& state, const std::string& device_key) {
  auto snapshot = state->signaling->device_status(device_key);
  if (!snapshot) return relay_failure(snapshot.error());
  std::string body = records::write_device_status(*snapshot);
  // The text appended next opens with a comma and closes the object again, so write_device_status
  // must end exactly in its brace and hold at least one member. {"a":1} becomes
  // {"a":1,"mdns_advertised":true}.
  body.pop_back();  // the snapshot's closing brace
  body += state->mdns_advertised() ? R"(,"mdns_advertised":true})" : R"(,"mdns_advertised":false})";
  return json_reply(std::move(body));
}

Response receivers(const StatePtr& state, const std::string& device_key) {
  auto rows = state->signaling->list_receivers(device_key);
  if (!rows) return relay_failure(rows.error());
  return json_reply(records::write_receiver_summaries(*rows));
}

Response reset(const StatePtr& state, const Headers& headers, const std::string& device_key) {
  // Checked before the relay is touched, so a request without a session changes nothing and cannot
  // learn whether the device is known.
  if (!has_admin_session(*state, headers)) return Response::status_only(401);
  auto done = state->signaling->reset_session(device_key);
  if (!done) return relay_failure(done.error());
  return Response::status_only(204);
}

}  // namespace

void bind_status_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  // The handlers capture the shared_ptr by value, so the state lives at least as long as they do.
  handlers.bind("get_status", http::handler([state] { return status(state, "default"); }));
  handlers.bind("get_device_status", http::handler([state](PathParams path) {
                  return status(state, ids::sanitize_id(path.get("device_id")));
                }));
  handlers.bind("get_receivers", http::handler([state] { return receivers(state, "default"); }));
  handlers.bind("get_device_receivers", http::handler([state](PathParams path) {
                  return receivers(state, ids::sanitize_id(path.get("device_id")));
                }));
  handlers.bind("post_session_reset",
                http::handler([state](const Headers& headers) { return reset(state, headers, "default"); }));
  handlers.bind("post_device_session_reset", http::handler([state](PathParams path, const Headers& headers) {
                  return reset(state, headers, ids::sanitize_id(path.get("device_id")));
                }));
}

}  // namespace velto::api
