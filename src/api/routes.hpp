// Binds every administration and relay endpoint handler by its route-table name.
#pragma once

#include <memory>

#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::api {

void bind_api_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
