// The tray's menu texts and the event handling of its loop, apart from any
// desktop toolkit so that tests can drive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/ui_language.hpp"

namespace velto::main {

struct TrayMenuLabels {
  std::string open;
  std::string settings;
  std::string reset_password;
  std::string exit;

  friend bool operator==(const TrayMenuLabels&, const TrayMenuLabels&) = default;
};

// Menu item ids, in menu order.
inline constexpr std::string_view tray_item_ids[] = {"open", "settings", "reset-password", "close"};

using platform::preferred_ui_language;

// "ja"/"jp" Japanese, "en" English, else the UI language ("ja…" Japanese).
TrayMenuLabels tray_menu_labels(const std::optional<std::string>& language,
                                std::string_view ui_language = preferred_ui_language());

struct TrayHooks {
  std::function<std::optional<std::string>()> language_setting;  // of a settings snapshot
  std::function<void(const TrayMenuLabels&)> relabel;
  std::function<void(std::uint16_t http_port, bool settings_tab)> open_dashboard;
  std::function<Result<void>()> reset_admin_password;
  std::function<void()> shutdown;  // stops the servers and releases the state
};

// What the loop does after an event: wait until a deadline, or exit.
struct LoopControl {
  std::optional<std::chrono::steady_clock::time_point> wake_at;
  std::optional<int> exit_code;
};

class TrayController {
 public:
  static constexpr std::chrono::milliseconds wake_interval{250};

  TrayController(TrayHooks hooks, std::uint16_t http_port, std::optional<std::string> language);

  // Opens the dashboard once when the tray appears.
  void start() { hooks_.open_dashboard(http_port_, false); }

  // One loop event: a menu click (its item id) or a wake-up (none).
  LoopControl handle(std::optional<std::string_view> clicked_item);

 private:
  TrayHooks hooks_;
  std::uint16_t http_port_;
  std::optional<std::string> last_language_;
  bool serving_ = true;  // the server handles are still held
};

}  // namespace velto::main
