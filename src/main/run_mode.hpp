// The run-mode switches. A switch counts when an argument equals it exactly,
// wherever it stands, also where it is the value of another option.
#pragma once

#include <span>
#include <string_view>

namespace velto::main {

struct RunMode {
  bool headless = false;    // "--no-tray" or "--cli"
  bool persistent = false;  // "-p" or "--persistent", only with headless
};

RunMode run_mode(std::span<const std::string_view> args);

}  // namespace velto::main
