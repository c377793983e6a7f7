// Pairing of phone sources with the credential of the phone that claimed
// them: status and reset for the administrator, access and claim for phones.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "admission/rate_limit.hpp"
#include "http/message.hpp"
#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// Owned devices at most: a claim beyond replaces the oldest claim of a
// device no receiver has answered, else it is refused with 409.
inline constexpr std::size_t max_owned_devices = 1024;

// Claims that store a new owner, per peer address: every one rewrites
// settings.json before its 204, so a burst far beyond a household's phones,
// then one a second; beyond that 429 with Retry-After. An owner's repeated
// claim and a refused claim store nothing and are not counted.
inline constexpr std::size_t claim_burst = 64;
inline constexpr std::chrono::seconds claim_interval{1};

http::Response get_pairing_status(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
http::Response get_pairing_access(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
http::Response post_pairing_claim(const state::AppState& state, admission::RateLimiter& claims, const http::Headers& headers,
                                  const http::PeerAddress& peer, std::string_view device_id);
http::Response post_pairing_reset(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);

void bind_pairing_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
