// Who may act as a receiver (the OBS page "obs" and the viewer pages): the
// administrator's own browser, or a page that presents the receiver key in
// "x-velto-receiver". Anyone else could otherwise answer a phone's offer and
// receive its camera and microphone.
#pragma once

#include <string_view>

#include "http/message.hpp"
#include "state/app_state.hpp"

namespace velto::api {

inline constexpr std::string_view receiver_key_header = "x-velto-receiver";

// The key is compared in constant time; the cookie is looked at only when
// the key does not match.
bool has_receiver_access(const state::AppState& state, const http::Headers& headers);

}  // namespace velto::api
