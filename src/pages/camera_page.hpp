// The camera sender page (/:device_id/camera): the page a phone sends its
// camera from. The script does the work; the server fills its texts.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "pages/toolkit.hpp"
#include "records/page_query.hpp"
#include "state/app_state.hpp"

namespace velto::pages {

// The JP / EN links of the page, the current language marked "active".
std::string camera_language_switch(std::string_view device_id, Language language);

http::Response render_camera_page(const state::AppState& state, std::string_view device_id,
                                  const records::PageQuery& query);

}  // namespace velto::pages
