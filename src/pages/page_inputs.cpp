/*
 * Settles which language a page uses, where a lang query spares the settings read, and whether a
 * source id is short enough to claim.
 */
#include "pages/page_inputs.hpp"

#include <stdexcept>

#include "auth/device_owners.hpp"
#include "config/settings_store.hpp"
#include "ids/ids.hpp"

namespace velto::pages {

std::optional<std::string> settings_language(const state::AppState& state) {
  auto view = config::settings_view(state.config);
  if (!view) throw std::runtime_error(view.error().message());
  return (*view)->language;
}

Language page_language(const state::AppState& state, const records::PageQuery& query) {
  // The lang query decides alone; the settings are read only without it.
  if (query.lang) return choose_language(query.lang, std::nullopt);
  return choose_language(std::nullopt, settings_language(state));
}

bool claimable_source(std::string_view source_id) {
  // The limit applies to the base device id, in bytes, so a source suffix such as "-screen" does
  // not count.
  return ids::base_device_id(source_id).size() <= auth::max_claimed_id_bytes;
}

}  // namespace velto::pages
