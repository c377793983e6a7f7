/*
 * Checks the start-up helpers one by one: failure text, address banner, run mode, firewall
 * warning, dashboard opening and the log file. Where a helper would reach outside the process, the
 * test passes in its own query or launcher and then compares the exact text, or the events held by
 * a LogCapture. The xdg-open and log tests do use the real system: they change PATH, VELTO_LOG or
 * the log sink, which belong to the whole process, and work in temporary folders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "main/dashboard_opener.hpp"
#include "main/failure_report.hpp"
#include "main/firewall_check.hpp"
#include "main/run_mode.hpp"
#include "main/startup_banner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace velto::main {
namespace {

// The context added last becomes the headline and the rest follow from the outside in. With two
// contexts on one error, "failed to parse /s.json" is cause 0 and the original message is cause 1.
// A single cause is indented without a number, and with no cause the whole section is left out.
TEST(FailureReport, ListsCausesNumberedOnlyWhenThereAreSeveral) {
  EXPECT_EQ(failure_report(Error("failed to open Velto log file")), "Error: failed to open Velto log file\n");
  EXPECT_EQ(failure_report(Error("Permission denied").context("failed to create log directory: /x")),
            "Error: failed to create log directory: /x\n\nCaused by:\n    Permission denied\n");
  EXPECT_EQ(failure_report(Error("trailing characters at line 1 column 3")
                               .context("failed to parse /s.json")
                               .context("failed to load application settings")),
            "Error: failed to load application settings\n\nCaused by:\n"
            "    0: failed to parse /s.json\n    1: trailing characters at line 1 column 3\n");
}

// The mDNS line says what avahi has made of the name by the time the banner
// is printed; without the name, or with nothing advertised, there is none.
TEST(StartupBanner, TheMdnsLineSaysWhetherTheNameIsHeldOrStillProbed) {
  network::LocalNetwork named;
  named.mdns_hostname = "Studio-PC.local";
  named.ipv4_addresses = {{192, 168, 1, 20}};
  // Copied before the name is cleared, so the two networks differ in the host name alone.
  network::LocalNetwork unnamed = named;
  unnamed.mdns_hostname.reset();
  struct Case {
    const char* what;
    network::LocalNetwork network;
    std::optional<BannerMdns> mdns;
    // Empty means the banner must hold no mDNS line at all.
    std::optional<std::string> line;
  } cases[] = {
      {"held", named, BannerMdns{"Studio-PC.local", false}, "  mDNS:   https://Studio-PC.local:46393/"},
      {"still probed", named, BannerMdns{"Studio-PC.local", true},
       "  mDNS:   https://Studio-PC.local:46393/ (name still being probed on the LAN)"},
      {"moved by a collision", named, BannerMdns{"Studio-PC-2.local", false},
       "  mDNS:   https://Studio-PC-2.local:46393/"},
      {"not advertised", named, std::nullopt, std::nullopt},
      {"no host name", unnamed, BannerMdns{"velto.local", false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string banner = startup_banner(c.network, c.mdns, 46392, 46393, "KEY");
    std::vector<std::string> mdns_lines;
    std::istringstream lines(banner);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("  mDNS:")) mdns_lines.push_back(line);
    // Comparing the whole list catches a line printed twice as well as a missing or wrong one.
    EXPECT_EQ(mdns_lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{}) << banner;
    // Its place: after HTTPS, before the LAN lines.
    if (c.line) {
      // The newlines on both sides make this a test of direct neighbours: a line slipped in
      // between would break the match.
      EXPECT_NE(banner.find("HTTPS:  https://localhost:46393/\n" + *c.line + "\n  LAN:"), std::string::npos);
    }
  }
}

// Either "--cli" or "--no-tray" makes the mode headless, while "-p" or "--persistent" counts only
// together with one of them: "-p" alone gives false for both. Matching is exact, so other case or
// an added "=1" is no switch. A "-p" right after "--profile-file" still counts as a switch and is
// not taken as its value.
TEST(RunMode, SwitchesCountAsWholeArgumentsAnywhere) {
  struct Case {
    std::vector<std::string_view> args;
    bool headless, persistent;
  };
  for (const auto& c : {
           Case{{}, false, false},
           Case{{"-p"}, false, false},
           Case{{"--cli", "-p"}, true, true},
           Case{{"-p", "--cli"}, true, true},
           Case{{"--no-tray", "--persistent"}, true, true},
           Case{{"--cli", "--cli"}, true, false},
           Case{{"--no-tray", "--profile-file", "-p"}, true, true},
           Case{{"--No-Tray"}, false, false},
           Case{{"--no-tray=1"}, false, false},
       }) {
    auto mode = run_mode(c.args);
    EXPECT_EQ(mode.headless, c.headless);
    EXPECT_EQ(mode.persistent, c.persistent);
  }
}

TEST(FirewallCheck, WarnsInFiveLinesOnlyWhenTheQueryFindsARule) {
  test::LogCapture capture;
  check_firewall_block([] { return std::optional<std::string>(" \n\t\n "); });
  check_firewall_block([] { return std::optional<std::string>(); });
  // The real query runs here too and must stay quiet on the test machine, like the blank and the
  // empty results before it.
  check_firewall_block(system_firewall_query);
  EXPECT_TRUE(capture.events().empty());
  check_firewall_block([] { return std::optional<std::string>("Name: velto.exe\nAction: Block\n"); });
  auto events = capture.events();
  // The capture has collected since the start of the test, so five events in total means that the
  // earlier queries added none. It must be an ASSERT, since the lines below index into the list.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].message, std::string(60, '='));
  EXPECT_EQ(events[1].message, " [FIREWALL WARNING] Velto is blocked by Windows Firewall!");
  EXPECT_EQ(events[2].message, " Mobile devices will NOT be able to connect.");
  EXPECT_EQ(events[3].message, " Please run 'fix_firewall.bat' as Administrator to clear blocks.");
  EXPECT_EQ(events[4].message, std::string(60, '='));
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::error);
    EXPECT_EQ(e.target, "velto");
    EXPECT_TRUE(e.fields.empty());
  }
}

// The flag chooses between the plain address and "?tab=settings". Only the second launcher fails,
// so exactly one warning, carrying the settings address, shows that a successful launch logs
// nothing.
TEST(OpenDashboard, HandsTheBoundPortToTheBrowserAndWarnsOnFailure) {
  test::LogCapture capture;
  std::vector<std::string> opened;
  open_dashboard(50000, false, [&](const std::string& url) -> Result<> {
    opened.push_back(url);
    return {};
  });
  open_dashboard(50000, true, [&](const std::string& url) -> Result<> {
    opened.push_back(url);
    return fail("No such file or directory");
  });
  EXPECT_EQ(opened, (std::vector<std::string>{"http://localhost:50000/", "http://localhost:50000/?tab=settings"}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(events[0].message, "failed to open dashboard");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].key, "url");
  EXPECT_EQ(events[0].fields[0].value, "http://localhost:50000/?tab=settings");
  EXPECT_EQ(events[0].fields[1].value, "No such file or directory");
}

TEST(OpenDashboard, XdgOpenGetsTheAddressAsOneArgument) {
  // A fake xdg-open on PATH records what it was given.
  velto::testing::TempFolder temp;  // of its own: parallel runs must not share the script
  auto dir = temp.root() / "velto-fake-xdg";
  std::filesystem::create_directories(dir);
  auto record = dir / "args";
  std::filesystem::remove(record);
  {
    // The inner scope closes the stream before the launch: the script must be complete on disk,
    // and Linux refuses to execute a file still open for writing.
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << "'\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  // Kept as a string of its own, because the pointer from getenv may not survive the setenv below.
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  // A shell would split this address at the space and "&" and expand "$(echo no)". Arriving
  // unchanged with an argument count of 1 shows that none saw it.
  auto launched = launch_with_xdg_open("http://localhost:1/?a=1&b=$(echo no) x");
  // Restored before the assertion, which leaves the test on failure and would otherwise keep the
  // fake on PATH for later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(launched);
  // The script writes both lines at once; wait for the second.
  auto lines = [&] {
    std::ifstream in(record);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  // Waits at most 3000 times 10 ms, about 30 seconds. A record file that does not exist yet counts
  // as zero lines.
  for (int i = 0; i < 3000 && lines() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, "http://localhost:1/?a=1&b=$(echo no) x");
}

}  // namespace
}  // namespace velto::main

#include <sys/stat.h>

#include "main/log_setup.hpp"

namespace velto::main {
namespace {

TEST(LogSetup, CreatesThePrivateFolderAndAppendsFilteredLines) {
  velto::testing::TempFolder temp;
  auto data = temp.root() / "velto-log-setup";
  std::filesystem::remove_all(data);
  auto folder = log_folder(data);
  EXPECT_EQ(folder, data / "Velto" / "logs");
  EXPECT_EQ(log_folder(std::nullopt), std::filesystem::path(".") / "Velto" / "logs");
  // With the variable unset the default filter applies, whatever the caller's environment says:
  // info passes for the app target, debug does not, and trace passes for http_rejection.
  unsetenv("VELTO_LOG");
  ASSERT_TRUE(install_file_log(folder));
  log::info(log::app, "kept", {{"a", "b"}});
  log::debug(log::app, "dropped");
  log::trace(log::http_rejection, "rejecting request", {log::shown("status", "400")});
  // Takes the file sink out before the file is read and the temporary folder goes away.
  log::set_sink({});
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(folder / "velto.log");
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  // Comparing only the end skips the changing timestamp up to its "Z". The level is padded to five
  // characters, hence two spaces before INFO and one before TRACE.
  EXPECT_TRUE(first.ends_with("Z  INFO velto: kept a=\"b\"")) << first;
  EXPECT_TRUE(second.ends_with("Z TRACE http::rejection: rejecting request status=400")) << second;
  EXPECT_FALSE(std::getline(in, third));
}

TEST(LogSetup, FailuresNameTheStep) {
  velto::testing::TempFolder temp;
  auto file = temp.root() / "velto-log-blocker";
  { std::ofstream(file) << "x"; }
  // A regular file as the parent makes creating the folder fail even for root, which permission
  // bits would not.
  auto created = install_file_log(file / "logs");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "failed to create log directory: " + (file / "logs").string());
  EXPECT_EQ(created.error().chain().size(), 2u);
  auto dir = temp.root() / "velto-log-dir-file";
  // A folder sitting where the log file belongs lets the first step succeed and the opening fail.
  std::filesystem::create_directories(dir / "velto.log");
  auto opened = install_file_log(dir);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "failed to open Velto log file");
}

}  // namespace
}  // namespace velto::main
