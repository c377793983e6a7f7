// Who is asking, by what a request's head proves: the administrator (a live
// session cookie), a receiver (the receiver key) or a paired phone (an owner
// credential that matches the stored claim of a source the profiles name)
// is `known`; anyone else a stranger. The HTTP layer asks this for requests
// of connections not yet proven, to choose the shares they may use.
#pragma once

#include "admission/standing.hpp"
#include "http/message.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// Never throws: a store that cannot answer proves nothing.
admission::Standing classify_request(const state::AppState& state, const http::Request& request);

// The administrator's session, for the routes only the administrator may
// use; false when the store cannot answer.
bool proves_administrator(const state::AppState& state, const http::Request& request);

}  // namespace velto::api
