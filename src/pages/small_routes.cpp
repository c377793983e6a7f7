/*
 * Builds complete responses without a page template: a permanent redirect, a file download and an
 * SVG image, with unusable QR input turned into a bare 400.
 */
#include "pages/small_routes.hpp"

#include "admission/policy.hpp"
#include "ids/ids.hpp"
#include "pages/qr_svg.hpp"
#include "pages/toolkit.hpp"

namespace velto::pages {

http::Response connect_redirect(std::string_view path_id, const records::PageQuery& query) {
  auto r = http::Response::status_only(308);
  // The query follows the cleaned id, and a lang of "jp" is written as "?lang=ja".
  r.headers.add("location", append_lang_query("/" + ids::sanitize_id(path_id), query.lang));
  return r;
}

http::Response ca_certificate(const state::AppState& state) {
  auto r = http::Response::with_body(200, "application/x-pem-file", http::Body(state.ca->get()->pem));
  r.headers.add("content-disposition", R"(attachment; filename="velto-local-ca.pem")");
  return r;
}

http::Response qr_code(std::string_view value) {
  // Length is checked before rendering; a value within the limit can still fail there and gets the
  // same 400.
  if (value.size() > admission::policy::qr_value_bytes) return http::Response::status_only(400);
  auto svg = render_qr_svg(value);
  if (!svg) return http::Response::status_only(400);
  return http::Response::with_body(200, "image/svg+xml; charset=utf-8", http::Body(std::move(*svg)));
}

}  // namespace velto::pages
