// The profiles document for the dashboard: read, import, export, save,
// select and delete profiles, and the camera sources inside them.
#pragma once

#include <memory>
#include <string_view>

#include "http/message.hpp"
#include "http/route_table.hpp"
#include "json/value.hpp"
#include "records/admin_forms.hpp"
#include "records/camera_config.hpp"
#include "records/profiles.hpp"
#include "records/signaling.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// Declares the profile handlers and the function that binds them to their routes. Each handler
// checks the administrator session itself and answers 401 without one, so a caller need not check
// first.
http::Response get_profiles(const state::AppState& state, const http::Headers& headers);
http::Response post_profiles_import(const state::AppState& state, const http::Headers& headers,
                                    json::Value body);
http::Response get_profiles_export(const state::AppState& state, const http::Headers& headers);
// Answers 422 and stores nothing when a camera id is too long for a phone to claim.
http::Response post_profiles(const state::AppState& state, const http::Headers& headers,
                             records::CameraProfileSet body);
// Answers 400 when the store removed nothing.
http::Response delete_profiles(const state::AppState& state, const http::Headers& headers,
                               std::string_view profile_id);
// Answers 404 when the store finds no such profile.
http::Response post_profiles_select(const state::AppState& state, const http::Headers& headers,
                                    std::string_view profile_id);

void bind_profile_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
