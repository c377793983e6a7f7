/*
 * Looks through the locale variables in a fixed order and returns the first usable value, cut at
 * its first colon if it has one.
 */
#include "platform/ui_language.hpp"

#include <cstdlib>
#include <string_view>

namespace velto::platform {

std::string preferred_ui_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view v = value;
    return std::string(v.substr(0, v.find(':')));  // LANGUAGE is a list
  }
  return {};
}

}  // namespace velto::platform
