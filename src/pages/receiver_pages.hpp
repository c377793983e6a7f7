// The receiver pages: the viewer (full, or embedded in the dashboard) and
// the OBS browser source, for a camera or a screen source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "json/read_error.hpp"
#include "pages/toolkit.hpp"
#include "records/page_query.hpp"
#include "state/app_state.hpp"

namespace velto::pages {

// The query of a receiver page: the page keys and the receiver key that
// lets a viewer register with the relay. A repeated key is undecodable.
struct ReceiverQuery {
  records::PageQuery page;
  std::optional<std::string> key;
};
std::expected<ReceiverQuery, json::ReadError> read_receiver_query(std::string_view query);

enum class ReceiverMode { obs, embedded_viewer, full_viewer };

// The whole document; `title` is used in OBS mode only, the viewers carry
// the viewer title of the language.
std::string render_receiver_page(std::string_view title, std::string_view receiver_id, ReceiverMode mode,
                                 std::string_view device_id, Language language, std::string_view receiver_key);

// A viewer's receiver id from its `receiver` query: kept when it begins
// "viewer-" after cleaning, else "viewer-dashboard" (embedded) or
// "viewer-" and the Unix time in milliseconds.
std::string viewer_receiver_id(const std::optional<std::string>& receiver, bool embedded);

// The viewer page; `may_register` says whether the request may add its
// receiver to the relay (administrator cookie or the receiver key).
http::Response serve_viewer_page(const state::AppState& state, std::string_view device_id,
                                 const ReceiverQuery& query, bool may_register);

// The OBS page of a camera (`screen` false) or screen source.
http::Response serve_obs_page(const state::AppState& state, std::string_view device_id,
                              const ReceiverQuery& query, bool screen);

}  // namespace velto::pages
