// The camera sources of one profile: save, delete, select, display settings.
#pragma once

#include <memory>
#include <string_view>

#include "http/message.hpp"
#include "http/route_table.hpp"
#include "records/admin_forms.hpp"
#include "records/camera_config.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// `body` is taken by value because it is moved into the store.
http::Response post_profiles_cameras(const state::AppState& state, const http::Headers& headers,
                                     std::string_view profile_id, records::CameraConfig body);
// 400 when nothing was removed, 404 when the profile is unknown.
http::Response delete_profiles_cameras(const state::AppState& state, const http::Headers& headers,
                                       std::string_view profile_id, std::string_view camera_id);
// Changes the relay's desired settings as well as the profile's selection; 404 leaves the relay
// alone.
http::Response post_profiles_cameras_select(const state::AppState& state, const http::Headers& headers,
                                            std::string_view profile_id, std::string_view camera_id);
// Answers with the current document, or 404 when the store finds no camera to update.
http::Response post_profiles_cameras_display(const state::AppState& state, const http::Headers& headers,
                                             std::string_view profile_id, std::string_view camera_id,
                                             const records::ProfileDisplaySettings& body);

// The handlers keep their own share of `state`, so it lives as long as they do.
void bind_camera_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
