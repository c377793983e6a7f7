#include "api/routes.hpp"

namespace velto::api {

void bind_api_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  (void)handlers;
  (void)state;
}

}  // namespace velto::api
