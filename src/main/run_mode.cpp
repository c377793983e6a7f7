/*
 * Derives the run mode by searching all the arguments for exact switches, in any order.
 */
#include "main/run_mode.hpp"

#include <algorithm>

namespace velto::main {

RunMode run_mode(std::span<const std::string_view> args) {
  auto has = [&](std::string_view a, std::string_view b) {
    return std::any_of(args.begin(), args.end(), [&](std::string_view arg) { return arg == a || arg == b; });
  };
  RunMode mode;
  mode.headless = has("--no-tray", "--cli");
  // "-p" without a headless switch leaves both fields false.
  mode.persistent = mode.headless && has("-p", "--persistent");
  return mode;
}

}  // namespace velto::main
