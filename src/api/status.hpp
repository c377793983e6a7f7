// The relay's state for the pages: status snapshots and receiver lists, open
// to every client, and the administrator's session reset.
#pragma once

#include <memory>

#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::api {

void bind_status_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
