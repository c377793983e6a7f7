#include "api/routes.hpp"

#include "api/admin.hpp"
#include "api/cameras.hpp"
#include "api/pairing.hpp"
#include "api/profiles.hpp"
#include "api/settings.hpp"

namespace velto::api {

void bind_api_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  bind_admin_routes(handlers, state);
  bind_pairing_routes(handlers, state);
  bind_settings_routes(handlers, state);
  bind_profile_routes(handlers, state);
  bind_camera_routes(handlers, state);
}

}  // namespace velto::api
