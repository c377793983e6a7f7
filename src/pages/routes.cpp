/*
 * Connects handler names to the page renderers. A handler takes typed inputs, the path parameters
 * and a query already read by its reader, and passes them on with the shared state. Viewer routes
 * also take the headers, because the right to register a receiver depends on the session or the
 * key. Camera and screen variants share one renderer and differ in a flag or in the source set
 * here.
 */
#include "pages/routes.hpp"

#include "api/access.hpp"
#include "auth/receiver_key.hpp"
#include "http/extract.hpp"
#include "ids/ids.hpp"
#include "pages/camera_page.hpp"
#include "pages/connect_page.hpp"
#include "pages/receiver_pages.hpp"
#include "pages/screen_page.hpp"
#include "pages/small_routes.hpp"

namespace velto::pages {

namespace {

using http::PathParams;
using http::Query;
using http::Response;
using PageQ = Query<records::read_page_query>;
using ReceiverQ = Query<read_receiver_query>;

// Whether a viewer request may add its receiver to the relay: the
// administrator's session, or the receiver key in the address (compared in
// constant time). The page renders either way.
bool may_register_viewer(const state::AppState& state, const http::Headers& headers, const ReceiverQuery& query) {
  // A matching key settles it without looking at the session. A missing or wrong key is no
  // refusal, as an administrator's session still counts.
  if (query.key && auth::receiver_key_matches(state.receiver_key(), *query.key)) return true;
  return api::has_admin_session(state, headers);
}

}  // namespace

// The lambdas that need the state capture the shared pointer by value, so it stays alive as long
// as the handlers do.
void bind_page_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  handlers.bind("get_connect_page", http::handler([state](PathParams p, PageQ q) {
                  return render_connect_page(*state, p.get("device_id"), *q);
                }));
  handlers.bind("get_phone_camera_page", http::handler([state](PathParams p, PageQ q) {
                  return render_camera_page(*state, p.get("device_id"), *q);
                }));
  handlers.bind("get_phone_screen_page", http::handler([state](PathParams p, PageQ q) {
                  return render_screen_page(*state, p.get("device_id"), *q);
                }));
  handlers.bind("get_viewer_camera_page",
                http::handler([state](PathParams p, ReceiverQ q, const http::Headers& h) {
                  // Sanitised here because serve_viewer_page uses the id unchanged when the query
                  // names no known source.
                  return serve_viewer_page(*state, ids::sanitize_id(p.get("device_id")), *q, may_register_viewer(*state, h, *q));
                }));
  handlers.bind("get_viewer_screen_page",
                http::handler([state](PathParams p, ReceiverQ q, const http::Headers& h) {
                  // Works on a copy so that the source can be set: the route decides, and a
                  // `source` in the address is overridden.
                  ReceiverQuery query = *q;
                  query.page.source = "screen";
                  return serve_viewer_page(*state, ids::sanitize_id(p.get("device_id")), query, may_register_viewer(*state, h, query));
                }));
  handlers.bind("get_obs_camera_page", http::handler([state](PathParams p, ReceiverQ q) {
                  return serve_obs_page(*state, p.get("device_id"), *q, false);
                }));
  handlers.bind("get_obs_screen_page", http::handler([state](PathParams p, ReceiverQ q) {
                  return serve_obs_page(*state, p.get("device_id"), *q, true);
                }));
  // The avatar page refusal is bound with the served files (bind_static_routes).
  auto redirect = [](PathParams p, PageQ q) {
    // Both old forms lead to the connect page, where camera or screen is chosen.
    return connect_redirect(p.values().empty() ? std::string_view() : p.values().front().second, *q);
  };
  // The shared lambda takes the first path parameter whatever its name, so it suits both routes;
  // with no parameter it passes an empty id.
  handlers.bind("get_camera_redirect", http::handler(redirect));
  handlers.bind("get_device_screen_redirect", http::handler(redirect));
  handlers.bind("get_ca_certificate", http::handler([state] { return ca_certificate(*state); }));
  // Needs no state: the image depends on the query value alone.
  handlers.bind("get_qr_code", http::handler([](Query<records::read_qr_query> q) { return qr_code(q->value); }));
}

}  // namespace velto::pages
