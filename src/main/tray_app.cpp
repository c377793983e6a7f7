#include "main/tray_app.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>

#include "main/tray_images.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace velto::main {
namespace {

struct Loop {
  TrayDesktop& desktop;
  std::unique_ptr<TrayController> controller;
  int exit_code = 0;

  void apply(const LoopControl& control) {
    if (control.exit_code) {
      exit_code = *control.exit_code;
      desktop.quit();
      return;
    }
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*control.wake_at - std::chrono::steady_clock::now());
    desktop.wake_after(std::max(delay, std::chrono::milliseconds(0)), [this] { apply(controller->handle(std::nullopt)); });
  }
};

// Open while the loop may still take a task: an ending asked for after the
// loop has gone must not reach the desktop it ran on.
struct EndingGate {
  std::mutex mutex;
  bool open = true;

  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

std::array<const std::string*, 4> label_texts(const TrayMenuLabels& labels) {
  return {&labels.open, &labels.settings, &labels.reset_password, &labels.exit};
}

}  // namespace

Result<int> run_tray(TrayStart start) {
  auto desktop = load_tray_desktop();
  if (!desktop) return std::unexpected(std::move(desktop.error()).context("failed to create tray icon"));
  return run_tray_on(**desktop, std::move(start));
}

Result<int> run_tray_on(TrayDesktop& desktop, TrayStart start) {
  if (!desktop.open()) return std::unexpected(Error("cannot open display").context("failed to create tray icon"));
  Loop loop{desktop, nullptr};
  TrayHooks hooks = std::move(start.hooks);
  hooks.relabel = [&desktop](const TrayMenuLabels& labels) {
    auto texts = label_texts(labels);
    for (std::size_t i = 0; i < texts.size(); ++i) desktop.set_label(i, *texts[i]);
  };
  loop.controller = std::make_unique<TrayController>(std::move(hooks), start.http_port, start.language);

  TrayMenuLabels labels = tray_menu_labels(start.language);
  auto texts = label_texts(labels);
  for (int i = 0; i < 4; ++i) {
    auto icon = tray_menu_icon(i);
    if (!icon) return std::unexpected(std::move(icon.error()).context("failed to create tray menu"));
    desktop.add_item(*texts[i], *icon, [&loop, id = tray_item_ids[i]] { loop.apply(loop.controller->handle(id)); });
  }

  // The indicator takes its icon from a file: write the scaled icon once.
  auto icon = tray_icon_image();
  if (!icon) return std::unexpected(std::move(icon.error()).context("failed to create tray icon"));
  auto png = image::encode_png(*icon);
  if (!png) return std::unexpected(std::move(png.error()).context("failed to create tray icon"));
  // In Velto's own data folder: a shared one like /tmp could be taken over.
  std::filesystem::path dir = platform::data_home().value_or(".") / platform::app_folder_name / "tray";
  if (auto made = platform::create_private_folders(dir); !made) {
    return std::unexpected(std::move(made.error()).context("failed to create tray icon"));
  }
  // Replaced whole, so that a running indicator never reads half an icon. A
  // failed write leaves the last icon, or none: the tray works without one.
  (void)platform::replace_file_unless_same(dir / "velto-tray.png", *png, platform::public_file_mode);
  desktop.show({.id = "velto", .icon_folder = dir, .icon_name = "velto-tray", .title = "Velto"});

  loop.controller->start();
  loop.apply(loop.controller->handle(std::nullopt));
  auto gate = std::make_shared<EndingGate>();
  if (start.endings) {
    start.endings([gate, &desktop, &loop] {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      desktop.post([&loop] { loop.apply(loop.controller->handle(tray_item_ids[3])); });
    });
  }
  desktop.run();
  gate->close();
  return loop.exit_code;
}

}  // namespace velto::main
