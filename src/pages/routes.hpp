// Binds the handlers of every page route of the route table.
#pragma once

#include <memory>

#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::pages {

void bind_page_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::pages
