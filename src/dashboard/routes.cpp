#include "dashboard/routes.hpp"

#include "dashboard/dashboard_page.hpp"
#include "http/extract.hpp"
#include "pages/toolkit.hpp"
#include "records/page_query.hpp"

namespace velto::dashboard {

void bind_dashboard_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  // The route checks no access itself: every client gets a page, and the
  // renderer decides what it may see.
  handlers.bind("get_dashboard",
                http::handler([state](http::Query<records::read_page_query> query, const http::Headers& headers,
                                      admission::Standing who) {
                  return pages::html_response(render_dashboard(state, std::move(query.value), headers, who));
                }));
}

}  // namespace velto::dashboard
