// The administrator's dashboard page, rendered anew for every request of
// "/": who is asking (session, first-time setup, this PC), the language,
// every address of this computer and their QR codes, and the data the
// page's script starts from.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dashboard/qr_image.hpp"
#include "http/message.hpp"
#include "records/page_query.hpp"
#include "state/app_state.hpp"

namespace velto::dashboard {

// The whole HTML document. Without an administrator session the page holds
// only the sign-in or setup panel: no address, QR code, adapter, setting or
// profile id. Throws api::StoreFault (a std::runtime_error) with the
// store's message when a store's lock is broken; no page is produced then.
std::string render_dashboard(std::shared_ptr<const state::AppState> state, records::PageQuery query,
                             http::Headers headers, admission::Standing who);

// base + "/default/camera".
std::string default_camera_url(std::string_view base);

}  // namespace velto::dashboard
