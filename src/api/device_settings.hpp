// The camera settings the PC wants a phone source to use: read and changed
// by the administrator and by the device's owner. A change of a camera
// source itself (not of its screen or avatar source) is also written into
// the camera of that id in the selected profile.
#pragma once

#include <memory>

#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::api {

void bind_device_settings_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
