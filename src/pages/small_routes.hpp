// The routes that render no page: the old-link redirects, the CA
// certificate download, the QR image and the switched-off avatar pages.
#pragma once

#include <string_view>

#include "http/message.hpp"
#include "records/page_query.hpp"
#include "state/app_state.hpp"

namespace velto::pages {

// 308 to the connect page of the cleaned id, keeping the language.
http::Response connect_redirect(std::string_view path_id, const records::PageQuery& query);

http::Response ca_certificate(const state::AppState& state);

// 200 with the SVG of `value`, or 400 with an empty body when it does not fit.
http::Response qr_code(std::string_view value);

}  // namespace velto::pages
