// The screen sender page (/:device_id/screen): a phone or another browser
// shares its screen, with its sound and the microphone mixed in, as the
// source "{device id}-screen".
#pragma once

#include <string_view>

#include "http/message.hpp"
#include "records/page_query.hpp"
#include "state/app_state.hpp"

namespace velto::pages {

http::Response render_screen_page(const state::AppState& state, std::string_view device_id,
                                  const records::PageQuery& query);

}  // namespace velto::pages
