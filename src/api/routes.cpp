#include "api/routes.hpp"

#include "api/device_settings.hpp"
#include "api/phone.hpp"
#include "api/receiver.hpp"
#include "api/status.hpp"

namespace velto::api {

void bind_api_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  bind_status_routes(handlers, state);
  bind_phone_routes(handlers, state);
  bind_receiver_routes(handlers, state);
  bind_device_settings_routes(handlers, state);
}

}  // namespace velto::api
