// The dashboard's route: GET (and HEAD) "/".
#pragma once

#include <memory>

#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::dashboard {

void bind_dashboard_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::dashboard
