// What every page render reads from the shared state: the settings
// language, taken under the settings lock and released at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pages/toolkit.hpp"
#include "records/page_query.hpp"
#include "state/app_state.hpp"

namespace velto::pages {

// Throws std::runtime_error with the store's message when its lock is
// broken; the HTTP layer answers that with 500.
std::optional<std::string> settings_language(const state::AppState& state);

// choose_language of the query's lang and the settings language.
Language page_language(const state::AppState& state, const records::PageQuery& query);

// True when a claim can take the source `source_id` (sanitised): the id of
// its owner device is not longer than a claim accepts.
bool claimable_source(std::string_view source_id);

}  // namespace velto::pages
