/*
 * Chooses the menu texts and decides what each event of the tray's loop does. The loop passes
 * clicks and wake-ups to handle(), which acts through the hooks and answers with a new deadline or
 * an exit code.
 */
#include "main/tray_menu.hpp"

#include <cctype>
#include <cstdlib>

#include "log/log.hpp"

namespace velto::main {

// A setting other than these codes, such as "fr", counts as unset. The UI language is compared
// without regard to case, so "JA_JP" gives Japanese.
TrayMenuLabels tray_menu_labels(const std::optional<std::string>& language, std::string_view ui_language) {
  static const TrayMenuLabels english{"Open Web UI", "Settings", "Reset Password", "Exit"};
  static const TrayMenuLabels japanese{"Web UIを開く", "設定", "パスワードをリセット", "終了"};
  if (language == "ja" || language == "jp") return japanese;
  if (language == "en") return english;
  std::string lower(ui_language);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("ja") ? japanese : english;
}

TrayController::TrayController(TrayHooks hooks, std::uint16_t http_port, std::optional<std::string> language)
    : hooks_(std::move(hooks)), http_port_(http_port), last_language_(std::move(language)) {}

LoopControl TrayController::handle(std::optional<std::string_view> clicked) {
  LoopControl control{std::chrono::steady_clock::now() + wake_interval, std::nullopt};
  // Read on each event while serving, so a changed setting reaches the menu within about one wake
  // interval; the labels are touched only on a change.
  if (serving_) {
    auto language = hooks_.language_setting();
    if (language != last_language_) {
      hooks_.relabel(tray_menu_labels(language));
      last_language_ = std::move(language);
    }
  }
  if (!clicked) return control;
  if (*clicked == "open") {
    hooks_.open_dashboard(http_port_, false);
  } else if (*clicked == "settings") {
    hooks_.open_dashboard(http_port_, true);
  } else if (*clicked == "reset-password" && serving_) {
    if (auto reset = hooks_.reset_admin_password(); reset) {
      hooks_.open_dashboard(http_port_, false);
    } else {
      log::error(log::app, "failed to reset administrator password from tray",
                 {log::error_field(reset.error()), log::cause_field(reset.error())});
    }
  } else if (*clicked == "close") {
    if (serving_) {
      // Cleared first, so that a second "close" does not shut down again and later events leave
      // the settings and password hooks alone.
      serving_ = false;
      hooks_.shutdown();
    }
    control = {std::nullopt, 0};
  }
  return control;
}

}  // namespace velto::main
