// The receiver's side of the relay (the OBS page "obs" and the viewer
// pages): the phone's offer and candidates it polls, its answer and
// candidates, and its lines for the PC's log. Every route needs receiver
// access (receiver_access.hpp); without it the answer is 401 and nothing is
// registered or stored.
#pragma once

#include <memory>

#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::api {

void bind_receiver_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
