// The desktop's side of the tray icon: a menu, the indicator that shows it,
// and the toolkit's main loop. What the items do is decided elsewhere
// (run_tray, TrayController); this only draws and reports clicks.
//
// The GTK front end is a module of its own beside the executable, opened
// only in tray mode: linked into the program, GTK and the sixty-odd libraries
// below it were mapped and relocated on every start, a headless one too:
// a third of the time to the banner.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "image/image.hpp"

namespace velto::main {

struct TrayIndicator {
  std::string id;                     // names the indicator on the session bus
  std::filesystem::path icon_folder;  // holds the icon file
  std::string icon_name;              // the file's name without ".png"
  std::string title;
};

// Every call comes from the loop's thread, and every callback runs on it;
// only post() may be called from any thread.
class TrayDesktop {
 public:
  virtual ~TrayDesktop() = default;

  // Connects to the display; false when there is none.
  virtual bool open() = 0;
  // Appends a menu item; `activated` runs on every click of it.
  virtual void add_item(const std::string& label, const image::Rgba& icon, std::function<void()> activated) = 0;
  virtual void set_label(std::size_t item, const std::string& label) = 0;
  // Shows the menu under the indicator.
  virtual void show(const TrayIndicator& indicator) = 0;
  // Runs `woke` once after `delay`, in place of any earlier wake not yet run.
  virtual void wake_after(std::chrono::milliseconds delay, std::function<void()> woke) = 0;
  // Runs `task` on the loop's thread once the loop runs; from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs the loop until quit(); a pending wake is dropped.
  virtual void run() = 0;
  virtual void quit() = 0;
};

// The module's one entry point.
using NewTrayDesktop = TrayDesktop* (*)();
inline constexpr const char* new_tray_desktop_symbol = "velto_new_tray_desktop";

// Opens the front end. Fails when this build has none or its module cannot
// be loaded (the loader's message).
Result<std::unique_ptr<TrayDesktop>> load_tray_desktop();

}  // namespace velto::main
