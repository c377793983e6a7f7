// First password, sign-in and password change of the administrator.
#pragma once

#include <memory>
#include <string_view>

#include "http/message.hpp"
#include "http/route_table.hpp"
#include "records/admin_forms.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// Only from the PC itself, by its connection (`who`, proved by the socket's
// account) and by the name the request was sent to
// (http::from_this_computer); else 403 as from another computer.
http::Response post_admin_setup(const state::AppState& state, const http::Headers& headers, admission::Standing who,
                                const records::PasswordRequest& body);
// Throttled (auth/signin_throttle.hpp): the PC's own tries apart from
// everyone else's, whose guesses share one budget, and per address; a try
// that has to wait is answered 429 with Retry-After and not hashed, with
// this text as its body: a 429 of the hashing lane (too many tries of this
// address at once, none of them failed) has none, and the sign-in page
// tells the two apart by it.
inline constexpr std::string_view signin_throttled_text = "too many failed sign-ins";
http::Response post_admin_login(const state::AppState& state, const http::Headers& headers,
                                const http::PeerAddress& peer, admission::Standing who,
                                const records::PasswordRequest& body);
// Every other session ends, and the connections that relied on them are
// strangers' again; the one that changed it stays.
http::Response post_admin_password(const state::AppState& state, const http::Headers& headers,
                                   const records::PasswordRequest& body);

void bind_admin_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
