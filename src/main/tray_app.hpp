// The tray icon on the desktop (Ayatana AppIndicator over GTK 3). It owns the
// main thread until "close"; all decisions are TrayController's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "main/tray_desktop.hpp"
#include "main/tray_menu.hpp"

namespace velto::main {

struct TrayStart {
  TrayHooks hooks;
  std::uint16_t http_port = 0;
  std::optional<std::string> language;  // of the settings at start
  // Given, once the loop is about to run, a call that ends it as "close"
  // does; it may be called from any thread (a signal's), also after the
  // loop has ended, when it does nothing.
  std::function<void(std::function<void()> end)> endings{};
};

// Returns the exit code of the loop, or "failed to create tray menu" /
// "failed to create tray icon" when there is no desktop to show it on.
Result<int> run_tray(TrayStart start);

// The same on a given front end.
Result<int> run_tray_on(TrayDesktop& desktop, TrayStart start);

}  // namespace velto::main
