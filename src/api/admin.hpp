// First password, sign-in and password change of the administrator.
#pragma once

#include <memory>

#include "http/message.hpp"
#include "http/route_table.hpp"
#include "records/admin_forms.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// A peer on the PC itself: IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped
// ::ffff:127.x address is not, as the IPv6 listener never produces one).
bool is_loopback_peer(const http::PeerAddress& peer);

http::Response post_admin_setup(const state::AppState& state, const http::PeerAddress& peer,
                                const records::PasswordRequest& body);
http::Response post_admin_login(const state::AppState& state, const records::PasswordRequest& body);
http::Response post_admin_password(const state::AppState& state, const http::Headers& headers,
                                   const records::PasswordRequest& body);

void bind_admin_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
