/*
 * Follows the tray from the choice of its labels, through the controller's decisions, to the
 * running loop. FakeTray stands behind the controller's hooks and records what they are asked to
 * do, and FakeDesktop stands in for the desktop side. The controller tests call handle() directly,
 * with a menu id or with nothing for a plain wake. The loop tests go through run_tray_on, where a
 * script fires the stored clicks, wakes and posted tasks. The language tests change environment
 * variables of the whole process and clear them again.
 */
#include "main/tray_menu.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velto::main {
namespace {

// The setting decides only when it is exactly "ja", "jp" or "en"; anything else falls through to
// the UI language. So "JA" gives English under "C" but Japanese under "ja_JP". The UI language is
// matched without regard to case, and "jp" is not accepted there: "fr" with "jp" ends in English.
TEST(TrayMenuLabels, FollowTheSettingThenTheUiLanguage) {
  const TrayMenuLabels en{"Open Web UI", "Settings", "Reset Password", "Exit"};
  const TrayMenuLabels ja{"Web UIを開く", "設定", "パスワードをリセット", "終了"};
  struct Case {
    std::optional<std::string> setting;
    std::string ui;
    TrayMenuLabels expected;
  };
  for (const auto& c : {
           Case{"ja", "en_US.UTF-8", ja}, Case{"jp", "", ja}, Case{"en", "ja_JP.UTF-8", en},
           Case{"JA", "C", en}, Case{"JA", "ja_JP", ja}, Case{std::nullopt, "JA_jp.utf8", ja},
           Case{std::nullopt, "", en}, Case{"fr", "jp", en}, Case{std::nullopt, "de_DE", en},
       }) {
    EXPECT_EQ(tray_menu_labels(c.setting, c.ui), c.expected) << c.setting.value_or("(none)") << " / " << c.ui;
  }
}

TEST(PreferredUiLanguage, TakesTheFirstSetVariableAndTheFirstListEntry) {
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
  EXPECT_EQ(preferred_ui_language(), "");
  setenv("LANG", "de_DE.UTF-8", 1);
  // An empty variable counts as unset, so LANG still decides although LC_MESSAGES exists.
  setenv("LC_MESSAGES", "", 1);
  EXPECT_EQ(preferred_ui_language(), "de_DE.UTF-8");
  // LANGUAGE goes before LANG and may hold a list; "ja:en" gives "ja".
  setenv("LANGUAGE", "ja:en", 1);
  EXPECT_EQ(preferred_ui_language(), "ja");
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
}

// The hooks hold a pointer to this object, so it must outlive the controller and stay where it is.
// In return, a test can change language or reset_ok midway and the next hook call sees it.
struct FakeTray {
  std::optional<std::string> language = "en";
  std::vector<TrayMenuLabels> relabels;
  std::vector<std::pair<std::uint16_t, bool>> opened;
  bool reset_ok = true;
  int resets = 0, shutdowns = 0, snapshots = 0;

  TrayHooks hooks() {
    return {
        [this] {
          ++snapshots;
          return language;
        },
        [this](const TrayMenuLabels& l) { relabels.push_back(l); },
        [this](std::uint16_t port, bool tab) { opened.emplace_back(port, tab); },
        [this]() -> Result<void> {
          // Counted before the outcome is decided, so failed resets are included.
          ++resets;
          if (!reset_ok) return fail("disk full");
          return {};
        },
        [this] { ++shutdowns; },
    };
  }
};

TEST(TrayController, RelabelsOnlyWhenTheLanguageSettingChanges) {
  FakeTray tray;
  TrayController controller(tray.hooks(), 46392, "en");
  // Taken before the call, so the bound below also covers the time spent inside handle().
  auto before = std::chrono::steady_clock::now();
  auto control = controller.handle(std::nullopt);
  ASSERT_TRUE(control.wake_at);
  EXPECT_LE(*control.wake_at - before, std::chrono::milliseconds(260));
  EXPECT_TRUE(tray.relabels.empty());
  tray.language = "ja";
  controller.handle(std::nullopt);
  // The second pass finds "ja" again and must not relabel, which keeps the count at one.
  controller.handle(std::nullopt);
  ASSERT_EQ(tray.relabels.size(), 1u);
  EXPECT_EQ(tray.relabels[0].exit, "終了");
  // Losing the setting is a change as well, so it brings one more relabel.
  tray.language = std::nullopt;
  controller.handle(std::nullopt);
  EXPECT_EQ(tray.relabels.size(), 2u);
}

TEST(TrayController, MenuItemsActOnTheBoundPort) {
  test::LogCapture capture;
  FakeTray tray;
  TrayController controller(tray.hooks(), 50001, "en");
  controller.handle("open");
  controller.handle("settings");
  controller.handle("reset-password");
  tray.reset_ok = false;
  controller.handle("reset-password");
  controller.handle("unknown");
  // The third entry comes from the successful reset, which opens the dashboard without the
  // settings tab. The failed reset opens nothing and logs one error, and the unknown id does
  // neither.
  EXPECT_EQ(tray.opened, (std::vector<std::pair<std::uint16_t, bool>>{{50001, false}, {50001, true}, {50001, false}}));
  EXPECT_EQ(tray.resets, 2);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"failed to reset administrator password from tray"});
  EXPECT_EQ(capture.field(capture.events().at(0), "error"), "disk full");
}

TEST(TrayController, CloseShutsDownOnceAndExitsWithZero) {
  FakeTray tray;
  TrayController controller(tray.hooks(), 1, "en");
  auto control = controller.handle("close");
  EXPECT_EQ(control.exit_code, 0);
  // No further wake is asked for once there is an exit code.
  EXPECT_FALSE(control.wake_at);
  // A repeated close gives the same answer, but the shutdown hook must not run again.
  control = controller.handle("close");
  EXPECT_EQ(control.exit_code, 0);
  EXPECT_EQ(tray.shutdowns, 1);
  // After close: no more snapshots, no reset; open still works.
  int snapshots = tray.snapshots;
  controller.handle("reset-password");
  controller.handle("open");
  EXPECT_EQ(tray.snapshots, snapshots);
  EXPECT_EQ(tray.resets, 0);
  EXPECT_EQ(tray.opened.size(), 1u);
}

}  // namespace
}  // namespace velto::main

#include "main/tray_images.hpp"

namespace velto::main {
namespace {

TEST(TrayImages, MenuIconsAreSixteenPixelsRecolouredAndTheIconIsThirtyTwo) {
  for (int i = 0; i < 4; ++i) {
    auto icon = tray_menu_icon(i);
    ASSERT_TRUE(icon) << i;
    EXPECT_EQ(icon->width, 16u);
    EXPECT_EQ(icon->height, 16u);
    int visible = 0;
    for (std::size_t p = 0; p < icon->pixels.size(); p += 4) {
      // Fully transparent pixels show no colour, so their other three bytes are not checked.
      if (icon->pixels[p + 3] == 0) continue;
      ++visible;
      EXPECT_EQ(icon->pixels[p], 200);
      EXPECT_EQ(icon->pixels[p + 1], 209);
      EXPECT_EQ(icon->pixels[p + 2], 220);
    }
    // Without this an entirely transparent icon would pass, since the colour checks above would
    // never run.
    EXPECT_GT(visible, 20) << i;
  }
  // Valid indexes are 0 to 3, one for each menu item; the next one gives no image.
  EXPECT_FALSE(tray_menu_icon(4));
  auto tray = tray_icon_image();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->width, 32u);
  EXPECT_EQ(tray->height, 32u);
}

}  // namespace
}  // namespace velto::main

#include <mutex>
#include <thread>

#include "main/tray_app.hpp"
#include "support/temp_folder.hpp"

namespace velto::main {
namespace {

// Stands in for the GTK module; run() plays the test's script of events.
struct FakeDesktop : TrayDesktop {
  bool has_display = true;
  std::vector<std::string> labels;
  std::vector<std::function<void()>> clicks;
  std::vector<std::uint32_t> icon_sizes;
  std::optional<TrayIndicator> shown;
  // Holds a single wake: a new request replaces the one before.
  std::function<void()> pending_wake;
  std::vector<std::chrono::milliseconds> wake_delays;
  std::function<void(FakeDesktop&)> script;
  bool running = false;
  // Guards posted, which the signal test fills from a second thread.
  std::mutex posted_mutex;
  std::vector<std::function<void()>> posted;

  bool open() override { return has_display; }
  void add_item(const std::string& label, const image::Rgba& icon, std::function<void()> activated) override {
    labels.push_back(label);
    icon_sizes.push_back(icon.width);
    clicks.push_back(std::move(activated));
  }
  // at() throws for an item that was never added, so a wrong index cannot pass unnoticed.
  void set_label(std::size_t item, const std::string& label) override { labels.at(item) = label; }
  void show(const TrayIndicator& indicator) override { shown = indicator; }
  void wake_after(std::chrono::milliseconds delay, std::function<void()> woke) override {
    // The delay is only recorded; the script decides when the wake happens, so no test has to wait
    // for it.
    wake_delays.push_back(delay);
    pending_wake = std::move(woke);
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(posted_mutex);
    posted.push_back(std::move(task));
  }
  void run() override {
    running = true;
    script(*this);
  }
  std::size_t posted_count() {
    std::lock_guard lock(posted_mutex);
    return posted.size();
  }
  void run_posted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(posted_mutex);
      // The tasks are taken out under the lock but run without it, because a task that called
      // post() would otherwise block on the mutex its own thread holds.
      tasks.swap(posted);
    }
    for (auto& task : tasks) task();
  }
  void quit() override {
    running = false;
    pending_wake = nullptr;
  }
  void wake() {
    // The slot is emptied before the call, since the callback may ask for the next wake and
    // clearing afterwards would lose it.
    auto woke = std::exchange(pending_wake, nullptr);
    ASSERT_TRUE(woke);
    woke();
  }
};

TEST(TrayLoop, ClicksAndWakesReachTheControllerUntilExit) {
  testing::TempFolder temp;
  FakeTray tray;
  FakeDesktop desktop;
  desktop.script = [&](FakeDesktop& d) {
    // The dashboard has already been opened once, without the settings tab, before the loop
    // starts.
    EXPECT_EQ(tray.opened, (std::vector<std::pair<std::uint16_t, bool>>{{46500, false}}));
    d.wake();
    tray.language = "ja";
    // A second wake works only if the first one asked for another, and this one picks up the new
    // language.
    d.wake();
    EXPECT_EQ(d.labels, (std::vector<std::string>{"Web UIを開く", "設定", "パスワードをリセット", "終了"}));
    // Clicks are stored in the order the items were added: open, settings, reset password, exit.
    d.clicks[1]();  // settings
    d.clicks[2]();  // reset password
    d.clicks[3]();  // exit
    EXPECT_FALSE(d.running);
    EXPECT_FALSE(d.pending_wake);
  };
  auto exit_code = run_tray_on(desktop, {tray.hooks(), 46500, "en"});
  ASSERT_TRUE(exit_code) << exit_code.error().to_string();
  EXPECT_EQ(*exit_code, 0);
  EXPECT_EQ(tray.shutdowns, 1);
  EXPECT_EQ(tray.resets, 1);
  EXPECT_EQ(tray.opened, (std::vector<std::pair<std::uint16_t, bool>>{{46500, false}, {46500, true}, {46500, false}}));
  EXPECT_EQ(desktop.icon_sizes, (std::vector<std::uint32_t>{16, 16, 16, 16}));
  // No wake may be set further off than the interval, or a language change would show late.
  for (auto delay : desktop.wake_delays) EXPECT_LE(delay, TrayController::wake_interval);
  ASSERT_TRUE(desktop.shown);
  EXPECT_EQ(desktop.shown->id, "velto");
  EXPECT_TRUE(std::filesystem::is_regular_file(desktop.shown->icon_folder / (desktop.shown->icon_name + ".png")));
}

// A signal (a logout, Ctrl-C) ends the loop from a thread of its own: the
// ending runs on the loop's thread as "Exit" does, the servers stop once,
// and an ending asked for after the loop has gone reaches no desktop.
TEST(TrayLoop, AnEndingFromAnotherThreadShutsDownOnTheLoopLikeExit) {
  testing::TempFolder temp;
  FakeTray tray;
  FakeDesktop desktop;
  std::function<void()> end;
  desktop.script = [&](FakeDesktop& d) {
    // The ending must be handed out before run() begins, so that a signal can use it from the
    // start.
    ASSERT_TRUE(end);
    std::thread([&] {
      end();
      end();  // SIGTERM after SIGINT
    }).join();
    // The thread has been joined, so both calls are over and have only posted their work; the
    // shutdown happens in run_posted().
    EXPECT_EQ(tray.shutdowns, 0) << "not on the signal's thread";
    d.run_posted();
    EXPECT_FALSE(d.running);
  };
  TrayStart start{tray.hooks(), 46500, "en"};
  start.endings = [&](std::function<void()> given) { end = std::move(given); };
  auto exit_code = run_tray_on(desktop, std::move(start));
  ASSERT_TRUE(exit_code) << exit_code.error().to_string();
  EXPECT_EQ(*exit_code, 0);
  EXPECT_EQ(tray.shutdowns, 1);
  // The callable outlives the loop and must still be harmless to call, leaving nothing in the
  // queue.
  end();
  EXPECT_EQ(desktop.posted_count(), 0u);
}

TEST(TrayLoop, WithoutADisplayNothingIsMade) {
  FakeTray tray;
  FakeDesktop desktop;
  desktop.has_display = false;
  auto exit_code = run_tray_on(desktop, {tray.hooks(), 1, "en"});
  ASSERT_FALSE(exit_code);
  // The chain runs from the outer message to its cause.
  EXPECT_EQ(exit_code.error().chain(), (std::vector<std::string>{"failed to create tray icon", "cannot open display"}));
  EXPECT_TRUE(desktop.labels.empty());
  EXPECT_TRUE(tray.opened.empty());
}

}  // namespace
}  // namespace velto::main
