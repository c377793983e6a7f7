/*
 * Builds a router whose handlers answer with short texts or bare statuses, so a response shows
 * which handler a request reached and what was extracted for it. The special handlers are bound
 * first, then the names in route_table() that are still free get a generic answer, and the router
 * is built last. body_limit_of looks up its limits in that same table.
 */
#include "stand_ins.hpp"

#include <set>
#include <stdexcept>

#include "http/extract.hpp"
#include "records/admin_forms.hpp"
#include "records/page_query.hpp"

namespace velto::http::test {

const std::string& static_body() {
  static const std::string body = [] {
    // The letters repeat every 26 bytes, so byte 26 is 'a' again and the last byte, 65535, is 'p'.
    // A piece lost or displaced by a distance that is not a multiple of 26 shows up in a
    // comparison.
    std::string s(64 * 1024, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return body;
}

namespace {

Response named(std::string_view name, const PathParams* p = nullptr) {
  std::string body(name);
  if (p) {
    for (const auto& [k, v] : p->values()) body += " " + k + "=" + v;
  }
  return Response::with_body(200, "text/plain; charset=utf-8", body);
}

}  // namespace

Router stand_in_router() {
  RouteHandlers h;
  // Dispatch is what these stand for: the administrator's routes let every request through.
  h.administrator_check([](const Request&) { return true; });
  h.bind("get_dashboard", handler([](Query<records::read_page_query> q, const Headers&, PeerAddress) {
           return named("get_dashboard lang=" + q->lang.value_or("-"));
         }));
  h.bind("get_qr_code", handler([](Query<records::read_qr_query> q) { return named("get_qr_code value=" + q->value); }));
  h.bind("get_mediapipe_vision_bundle_mjs", handler([] {
           return Response::with_body(200, "text/javascript; charset=utf-8", Body::borrowed(static_body()));
         }));
  h.bind("get_avatar_page_not_found", handler([] { return Response::status_only(404); }));
  h.bind("get_settings", handler([](const Headers&) { return Response::status_only(401); }));
  h.bind("get_profiles_export", handler([](const Headers&) { return Response::status_only(500); }));
  h.bind("get_status", handler([](PeerAddress peer) {
           return named("peer " + peer.address().to_string());
         }));
  h.bind("post_admin_login", handler([](Json<records::parse_password_request_body> b) {
           // The full length comes first, then at most 16 characters: a password of 1000 letters
           // answers "1000:" and its first 16, which proves that a long body arrived whole without
           // echoing it.
           return named("post_admin_login password=" + std::to_string(b->password.size()) + ":" +
                        b->password.substr(0, 16));
         }));
  // The one route that takes the layer's largest body.
  h.bind("post_profiles_import", handler([](const Headers&, Json<records::parse_password_request_body> b) {
           return named("post_profiles_import password=" + std::to_string(b->password.size()) + ":" +
                        b->password.substr(0, 16));
         }));
  h.bind("get_pairing_status", handler([](PathParams p, const Headers& headers) {
           std::string cookies;
           // Brackets keep header lines apart: two cookie lines give "[a=1][b=2]", one joined line
           // gives "[a=1; b=2]".
           for (auto c : headers.all("cookie")) cookies += "[" + std::string(c) + "]";
           return named("get_pairing_status cookies " + cookies, &p);
         }));
  h.bind("post_device_phone_offer",
         handler([](PathParams p, const Headers&, Json<records::parse_password_request_body>, PeerAddress) {
           return named("post_device_phone_offer", &p);
         }));
  h.bind("post_session_reset", handler([](const Headers&) { return Response::status_only(204); }));

  // Table entries can share a handler name; the set makes sure each is bound once.
  std::set<std::string_view> names;
  for (const auto& e : route_table()) names.insert(e.handler);
  for (auto name : names) {
    if (h.find(name)) continue;
    // The capture copies the name into a string of its own, so the handler does not depend on what
    // the view points to.
    h.bind(name, handler([name = std::string(name)](PathParams p) { return named(name, &p); }));
  }
  return build_router(h);
}

std::size_t body_limit_of(std::string_view handler) {
  for (const auto& e : route_table()) {
    if (e.handler == handler) return e.body_limit;
  }
  // A misspelt name fails loudly here instead of passing for a limit of 0.
  throw std::invalid_argument("no route names the handler " + std::string(handler));
}

}  // namespace velto::http::test
