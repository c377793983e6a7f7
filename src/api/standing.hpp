// Who is asking, by what a request's head proves: the administrator (each
// live session cookie its own holder), a receiver (the receiver key) or a
// paired phone (an owner credential that matches the stored claim of a
// source the profiles name, a holder per device) is `known`; anyone else a
// stranger. The HTTP layer asks this for every request not of the PC's
// connections, to choose the shares it may use and its connection's slot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admission/standing.hpp"
#include "http/message.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// Never throws: a store that cannot answer proves nothing (and ends no
// proof: the answer is not marked presented).
admission::Proof classify_request(const state::AppState& state, const http::Request& request);

// The holders, as classify_request names them.
std::string session_holder(std::string_view token);
std::string owner_holder(std::string_view device_id);

// Ends the standing of the connections that relied on every session but
// `keep`'s, or on the owner credential of `device_id`.
void sessions_ended(const state::AppState& state, std::optional<std::string_view> keep);
void pairing_ended(const state::AppState& state, std::string_view device_id);
// The same for one session that ended (the cap of sessions dropped it).
void session_ended(const state::AppState& state, std::string_view token);
// The same for the owners of sources no profile names any more: a paired
// phone's credential proves nothing once its source is gone.
void unnamed_sources_ended(const state::AppState& state);

// The administrator's session, for the routes only the administrator may
// use; false when the store cannot answer.
bool proves_administrator(const state::AppState& state, const http::Request& request);

}  // namespace velto::api
