// Pairing of phone sources with the credential of the phone that claimed
// them: status and reset for the administrator, access and claim for phones.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "admission/rate_limit.hpp"
#include "http/message.hpp"
#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// Owned ids that no profile names, at most: a claim of another such id
// replaces the oldest of them no receiver has answered, else it is refused
// with 409. The ids of configured sources always find a place.
inline constexpr std::size_t max_owned_devices = 1024;

// Claims that store an owner for a made-up id (one no profile names), per
// exact peer address: a burst far beyond a household's phones, then one a
// second; beyond that 429 with Retry-After, on the worker and without a
// write. An exact address, not its /64: on a LAN every IPv6 host shares
// one, and a neighbour's flood must not pace a new phone. Claims of
// configured ids are not paced at all: each stores an owner once. What
// bounds the rest is the registry's size, and the claims that write share
// their writes (config::update_settings_together).
inline constexpr std::size_t claim_burst = 64;
inline constexpr std::chrono::seconds claim_interval{1};

struct ClaimPacing {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ClaimPacing(Clock clock = std::chrono::steady_clock::now)
      : per_address({.burst = claim_burst, .interval = claim_interval, .clock = std::move(clock)}) {}
  admission::RateLimiter per_address;
};

http::Response get_pairing_status(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
http::Response get_pairing_access(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
// The answer a claim gets on the worker, before it goes to the blocking
// lane: whatever needs no write (the owner's repeated claim, a refusal, a
// paced made-up id), or none when the claim goes on to store its owner.
std::optional<http::Response> pairing_claim_gate(const state::AppState& state, ClaimPacing& pacing,
                                                 const http::Headers& headers, const http::PeerAddress& peer,
                                                 std::string_view device_id);
http::Response post_pairing_claim(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
http::Response post_pairing_reset(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);

void bind_pairing_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
