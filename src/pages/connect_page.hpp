// The connect page of a source (/:device_id): where a phone chooses camera
// or screen, claims the source and moves on to the sender page.
#pragma once

#include <string_view>

#include "http/message.hpp"
#include "records/page_query.hpp"
#include "state/app_state.hpp"

namespace velto::pages {

http::Response render_connect_page(const state::AppState& state, std::string_view device_id,
                                   const records::PageQuery& query);

}  // namespace velto::pages
