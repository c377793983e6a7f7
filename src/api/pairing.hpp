// Pairing of phone sources with the credential of the phone that claimed
// them: status and reset for the administrator, access and claim for phones.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/message.hpp"
#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// Owned devices at most: a claim beyond replaces the oldest claim of a
// device no receiver has answered, else it is refused with 409.
inline constexpr std::size_t max_owned_devices = 1024;

http::Response get_pairing_status(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
http::Response get_pairing_access(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
http::Response post_pairing_claim(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
http::Response post_pairing_reset(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);

void bind_pairing_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
