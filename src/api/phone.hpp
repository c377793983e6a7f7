// The phone's side of the relay: its offers and ICE candidates for each
// receiver, the receivers' answers and candidates it polls, and its reports
// (start-up events, preview ready, metadata, capabilities). Everything but
// the start-up events needs the device's owner credential.
#pragma once

#include <memory>

#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::api {

void bind_phone_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
