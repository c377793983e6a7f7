/*
 * Refuses tray mode: run_tray ignores its argument and returns an error.
 */
#include "main/tray_app.hpp"

namespace velto::main {

Result<int> run_tray(TrayStart) {
  return std::unexpected(Error("this build has no tray support").context("failed to create tray icon"));
}

}  // namespace velto::main
