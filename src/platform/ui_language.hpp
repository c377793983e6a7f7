// The desktop user's preferred UI language, from the locale variables.
#pragma once

#include <string>

namespace velto::platform {

// The first of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG
// that is set and not empty, e.g. "ja_JP.UTF-8"; empty when none is set.
std::string preferred_ui_language();

}  // namespace velto::platform
