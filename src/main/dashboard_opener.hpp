// Opens the dashboard in the desktop's default browser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace velto::main {

// Hands an address to the desktop; does not wait for the browser.
using BrowserLauncher = std::function<Result<>(const std::string& url)>;

// xdg-open with the address as its one argument (no shell); the child is
// reaped in the background.
Result<> launch_with_xdg_open(const std::string& url);

std::string dashboard_url(std::uint16_t http_port, bool settings_tab);

// Failure only logs the warning "failed to open dashboard".
void open_dashboard(std::uint16_t http_port, bool settings_tab,
                    const BrowserLauncher& launch = launch_with_xdg_open);

}  // namespace velto::main
