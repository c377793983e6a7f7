// The tray's front end on GTK 3 and Ayatana AppIndicator, built as the
// module that load_tray_desktop opens. It holds no Velto code of its own.
#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "main/tray_desktop.hpp"

namespace velto::main {
namespace {

// The pixbuf keeps the pointer it is given, so it gets a duplicate of the pixels, which it frees
// with g_free; the caller's image may go away at once.
GdkPixbuf* to_pixbuf(const image::Rgba& img) {
  auto* pixels = static_cast<guchar*>(g_memdup2(img.pixels.data(), img.pixels.size()));
  return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                  static_cast<int>(img.height), static_cast<int>(img.width * 4),
                                  [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

class GtkTrayDesktop final : public TrayDesktop {
 public:
  // A pending timeout holds a bare pointer to this object and must not outlive it.
  ~GtkTrayDesktop() override { drop_wake(); }

  bool open() override {
    // Unlike gtk_init, this reports a missing display instead of ending the process. The menu is a
    // widget and can only be made after it.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    menu_ = gtk_menu_new();
    return true;
  }

  // Items are numbered in the order they are added, from 0; set_label goes by that number.
  void add_item(const std::string& label, const image::Rgba& icon, std::function<void()> activated) override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* item = gtk_image_menu_item_new_with_label(label.c_str());
    GdkPixbuf* pixbuf = to_pixbuf(icon);
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pixbuf));
    // Otherwise the desktop's GTK settings may hide images in menus.
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    // The menu lives as long as the process; so do its callbacks.
    handlers_.push_back(std::make_unique<std::function<void()>>(std::move(activated)));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer handler) {
                       (*static_cast<std::function<void()>*>(handler))();
                     }),
                     handlers_.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    items_.push_back(item);
  }

  void set_label(std::size_t item, const std::string& label) override {
    // A number with no item is ignored.
    if (item < items_.size()) gtk_menu_item_set_label(GTK_MENU_ITEM(items_[item]), label.c_str());
  }

  void show(const TrayIndicator& indicator) override {
    gtk_widget_show_all(menu_);
    AppIndicator* shown = app_indicator_new(indicator.id.c_str(), indicator.icon_name.c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(shown, indicator.icon_folder.c_str());
    app_indicator_set_icon_full(shown, indicator.icon_name.c_str(), indicator.title.c_str());
    app_indicator_set_title(shown, indicator.title.c_str());
    app_indicator_set_status(shown, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(shown, GTK_MENU(menu_));
  }

  // The delay must not be negative: cast to the unsigned guint, -1 would become a wait of some 49
  // days.
  void wake_after(std::chrono::milliseconds delay, std::function<void()> woke) override {
    drop_wake();
    woke_ = std::move(woke);
    wake_source_ = g_timeout_add(static_cast<guint>(delay.count()), on_wake, this);
  }

  // The task moves to the heap, and the destroy function frees it when its source goes, whether it
  // ran or not. At default priority it ranks with the timeouts instead of waiting for an idle
  // loop.
  void post(std::function<void()> task) override {
    // The default main context may be woken from any thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer held) -> gboolean {
          (*static_cast<std::function<void()>*>(held))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), +[](gpointer held) { delete static_cast<std::function<void()>*>(held); });
  }

  void run() override { gtk_main(); }

  void quit() override {
    // gtk_main_quit only tells the loop to end, so the wake is removed first and cannot call back
    // into a loop that is closing.
    drop_wake();
    gtk_main_quit();
  }

 private:
  static gboolean on_wake(gpointer self) {
    auto& desktop = *static_cast<GtkTrayDesktop*>(self);
    // Cleared before the callback runs: a wake armed in there stores its own id here, which
    // clearing afterwards would lose.
    desktop.wake_source_ = 0;
    // The callback may arm the next wake, which replaces woke_.
    auto woke = std::move(desktop.woke_);
    woke();
    return G_SOURCE_REMOVE;
  }

  // woke_ keeps its old callback, which nothing runs without a source; wake_after overwrites it.
  void drop_wake() {
    if (wake_source_) g_source_remove(wake_source_);
    wake_source_ = 0;
  }

  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
  // Each function has its own heap block because the click signals hold its address, which must
  // stay put when the vector grows.
  std::vector<std::unique_ptr<std::function<void()>>> handlers_;
  guint wake_source_ = 0;
  std::function<void()> woke_;
};

}  // namespace
}  // namespace velto::main

// C linkage keeps the name as new_tray_desktop_symbol spells it, and default visibility lets dlsym
// find it. The caller owns the object; load_tray_desktop puts it in a unique_ptr.
extern "C" __attribute__((visibility("default"))) velto::main::TrayDesktop* velto_new_tray_desktop() {
  return new velto::main::GtkTrayDesktop;
}
