// The application settings (ports, profile file, language) and the
// connection settings (mDNS, LAN addresses, adapters) of the dashboard.
#pragma once

#include <memory>

#include "http/message.hpp"
#include "http/route_table.hpp"
#include "records/settings.hpp"
#include "state/app_state.hpp"

namespace velto::api {

http::Response get_settings(const state::AppState& state, const http::Headers& headers);
http::Response post_settings(const state::AppState& state, const http::Headers& headers,
                             const records::AppConfig& body);
// Restarts the mDNS advertisement after a successful save.
http::Response post_network_settings(state::AppState& state, const http::Headers& headers,
                                     const records::NetworkSettings& body);

void bind_settings_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
