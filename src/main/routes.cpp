#include "main/routes.hpp"

#include "api/routes.hpp"
#include "dashboard/routes.hpp"
#include "http/route_table.hpp"
#include "pages/routes.hpp"
#include "static_files/static_routes.hpp"

namespace velto::main {

http::Router build_router(const std::shared_ptr<state::AppState>& state) {
  http::RouteHandlers handlers;
  // Each endpoint module binds its handlers by name; a path of the table
  // without a handler answers 404.
  api::bind_api_routes(handlers, state);
  pages::bind_page_routes(handlers, state);
  dashboard::bind_dashboard_routes(handlers, state);
  static_files::bind_static_routes(handlers);
  return http::build_router(handlers);
}

}  // namespace velto::main
