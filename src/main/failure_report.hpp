// What a failed start prints on standard error:
//
//   Error: failed to load application settings
//
//   Caused by:
//       0: failed to parse /home/me/.config/Velto/settings.json
//       1: trailing characters at line 3 column 1
#pragma once

#include <string>

#include "common/error.hpp"

namespace velto::main {

std::string failure_report(const Error& error);

}  // namespace velto::main
