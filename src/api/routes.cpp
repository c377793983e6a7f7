#include "api/routes.hpp"

#include "api/admin.hpp"
#include "api/cameras.hpp"
#include "api/device_settings.hpp"
#include "api/pairing.hpp"
#include "api/phone.hpp"
#include "api/profiles.hpp"
#include "api/receiver.hpp"
#include "api/settings.hpp"
#include "api/standing.hpp"
#include "api/status.hpp"
#include "auth/device_owners.hpp"

namespace velto::api {

void bind_api_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  handlers.administrator_check([state](const http::Request& request) { return proves_administrator(*state, request); });
  handlers.classifier([state](const http::Request& request) { return classify_request(*state, request); });
  // Every store and the relay key their data by device id: no route takes
  // one that could never be claimed. Receiver and camera ids, and the ids
  // pages take from their query, are bounded the same: none is longer.
  for (const char* id : {"device_id", "receiver_id", "camera_id"}) {
    handlers.bound_parameter(id, auth::max_path_device_id_bytes);
  }
  for (const char* field : {"receiver", "source"}) handlers.bound_query_field(field, auth::max_path_device_id_bytes);
  bind_admin_routes(handlers, state);
  bind_pairing_routes(handlers, state);
  bind_settings_routes(handlers, state);
  bind_profile_routes(handlers, state);
  bind_camera_routes(handlers, state);
  bind_status_routes(handlers, state);
  bind_phone_routes(handlers, state);
  bind_receiver_routes(handlers, state);
  bind_device_settings_routes(handlers, state);
}

}  // namespace velto::api
