/*
 * Shows the tray icon through GTK 3 and AppIndicator and stays in GTK's main loop until the
 * controller asks for an exit. Menu clicks and timer wake-ups both go to TrayController::handle,
 * and apply() turns its answer into the next wake-up or the end of the loop. One static Loop
 * carries the controller, the menu items and the pending timer between the callbacks.
 */
#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <memory>

#include "main/tray_app.hpp"
#include "main/tray_images.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace velto::main {
namespace {

struct Loop {
  std::unique_ptr<TrayController> controller;
  std::array<GtkWidget*, 4> items{};
  // The pending timeout, or 0 when there is none; apply() keeps it to one at a time.
  guint wake_source = 0;
  int exit_code = 0;
};

// gdk_pixbuf_new_from_data keeps the pointer instead of copying, so the pixels are duplicated
// first and the pixbuf frees the duplicate with g_free. Rows are packed: 16 pixels wide gives 64
// bytes a row.
GdkPixbuf* to_pixbuf(const image::Rgba& img) {
  auto* pixels = static_cast<guchar*>(g_memdup2(img.pixels.data(), img.pixels.size()));
  return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                  static_cast<int>(img.height), static_cast<int>(img.width * 4),
                                  [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

void apply(Loop& loop, const LoopControl& control);

gboolean on_wake(gpointer data) {
  auto& loop = *static_cast<Loop*>(data);
  // This timeout ends through the return value below, so its id is forgotten before apply() looks
  // for a pending one to remove.
  loop.wake_source = 0;
  apply(loop, loop.controller->handle(std::nullopt));
  return G_SOURCE_REMOVE;
}

// Needs a control with either an exit code or a deadline, as handle() returns it: without an exit
// code, wake_at is read unchecked. A click comes through here too and replaces the pending
// wake-up.
void apply(Loop& loop, const LoopControl& control) {
  if (loop.wake_source) g_source_remove(loop.wake_source);
  loop.wake_source = 0;
  if (control.exit_code) {
    loop.exit_code = *control.exit_code;
    gtk_main_quit();
    return;
  }
  // The deadline was set before the hooks ran. If they took 100 ms of the 250, about 150 are left;
  // if they took 400, the rest is negative and becomes 0, as the unsigned cast would make a very
  // long wait of it.
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*control.wake_at - std::chrono::steady_clock::now());
  loop.wake_source = g_timeout_add(static_cast<guint>(std::max<long long>(delay.count(), 0)), on_wake, &loop);
}

void relabel(Loop& loop, const TrayMenuLabels& labels) {
  const std::string* texts[] = {&labels.open, &labels.settings, &labels.reset_password, &labels.exit};
  for (std::size_t i = 0; i < loop.items.size(); ++i) gtk_menu_item_set_label(GTK_MENU_ITEM(loop.items[i]), texts[i]->c_str());
}

}  // namespace

Result<int> run_tray(TrayStart start) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(Error("cannot open display").context("failed to create tray icon"));
  }
  // Static, so that the lambdas below can use it without a capture: the click handler has to
  // convert to a plain function pointer.
  static Loop loop;
  TrayHooks hooks = std::move(start.hooks);
  auto relabel_hook = [](const TrayMenuLabels& labels) { relabel(loop, labels); };
  hooks.relabel = relabel_hook;
  loop.controller = std::make_unique<TrayController>(std::move(hooks), start.http_port, start.language);

  GtkWidget* menu = gtk_menu_new();
  TrayMenuLabels labels = tray_menu_labels(start.language);
  const std::string* texts[] = {&labels.open, &labels.settings, &labels.reset_password, &labels.exit};
  for (int i = 0; i < 4; ++i) {
    auto icon = tray_menu_icon(i);
    if (!icon) return std::unexpected(std::move(icon.error()).context("failed to create tray menu"));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* item = gtk_image_menu_item_new_with_label(texts[i]->c_str());
    // The image widget takes its own reference, so the one held here is given up once the item is
    // set up.
    GdkPixbuf* pixbuf = to_pixbuf(*icon);
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pixbuf));
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    // The id travels as a bare pointer: the ids are views of whole string literals, so they end in
    // a null and live as long as the program.
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer id) {
                       apply(loop, loop.controller->handle(static_cast<const char*>(id)));
                     }),
                     const_cast<char*>(tray_item_ids[i].data()));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    loop.items[i] = item;
  }
  gtk_widget_show_all(menu);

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
  (void)platform::replace_file(dir / "velto-tray.png", *png, platform::public_file_mode);

  AppIndicator* indicator = app_indicator_new("velto", "velto-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator, dir.c_str());
  app_indicator_set_icon_full(indicator, "velto-tray", "Velto");
  app_indicator_set_title(indicator, "Velto");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));

  loop.controller->start();
  // Arms the first wake-up. Without a click handle() never asks for an exit, so gtk_main_quit
  // cannot be called before gtk_main runs.
  apply(loop, loop.controller->handle(std::nullopt));
  gtk_main();
  return loop.exit_code;
}

}  // namespace velto::main
