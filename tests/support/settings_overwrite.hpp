// Puts a whole settings record in place, whatever the store held: for tests
// that set up a state. The system itself changes settings only through
// update_settings, so that no writer overwrites another's change.
#pragma once

#include <utility>

#include "config/settings_store.hpp"

namespace velto::config {

inline Result<void> save_settings(const ConfigStore& store, records::AppConfig config) {
  return update_settings(store, [&](records::AppConfig& current) {
    current = std::move(config);
    return Change::save;
  });
}

}  // namespace velto::config
