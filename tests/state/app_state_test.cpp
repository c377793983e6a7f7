/*
 * Builds the shared state on settings and profile files in a temporary directory and checks what
 * its parts see of each other, with no mDNS daemon involved. Profiles are saved and selected
 * before build(), because the relay takes its camera settings at that moment. Later changes go in
 * through one part of the state and are read back through another, or from settings.json after a
 * flush. The publisher tests work on a locked slot that may be empty, and that refuses further
 * locks once a holder has thrown.
 */
#include "state/app_state.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <netinet/in.h>

#include <stdexcept>

#include "support/log_capture.hpp"
#include "state/state_fixture.hpp"

namespace velto::state {
namespace {

using velto::test::LogCapture;
using testing::StateFiles;

TEST_F(StateFiles, SelectedCameraSeedsEverythingItStoresIntoTheRelay) {
  records::CameraConfig cam1;
  cam1.id = "cam1";
  cam1.name = "Desk";
  cam1.resolution = "1280x720";
  cam1.frame_rate = "30";
  cam1.background_mode = "blur";
  cam1.background_color = "#00ff00";
  cam1.background_blur = 40;
  cam1.beauty_strength = 20;
  cam1.avatar_id = "female";
  ASSERT_TRUE(profile::save_profile(profiles_, {"p1", "Studio", "cam1", {cam1}}));
  ASSERT_TRUE(profile::select_profile(profiles_, "p1"));

  auto state = build();
  // As stored: the profile caps the blur at 30.
  records::DesiredCameraSettings want;
  want.resolution = "1280x720";
  want.frame_rate = "30";
  // cam1 says nothing about the microphone, so this is the default that has to come through.
  want.microphone_enabled = true;
  want.background_mode = "blur";
  want.background_color = "#00ff00";
  want.background_blur = 30;
  want.beauty_strength = 20;
  want.avatar_id = "female";
  EXPECT_EQ(state->signaling->desired_settings("cam1"), want);
  // The ports and "ca" are what the fixture's build() passes in when a test names no port.
  EXPECT_EQ(state->https_port, 46393);
  EXPECT_EQ(state->http_port, 46392);
  EXPECT_EQ(state->certificates.ca_pem, "ca");
}

TEST_F(StateFiles, OwnersAndAdminSeeTheSameSettingsRecord) {
  auto state = build();
  EXPECT_EQ(state->owners.config.record, state->config.record);
  EXPECT_EQ(state->admin.config.record, state->config.record);
  const std::string credential(40, 'k');
  // The claim goes in through owners and is looked up through the state's own config below;
  // separate copies of the settings would not show it. What is stored is the digest, not the
  // 40-character credential.
  ASSERT_EQ(auth::claim_device_owner(state->owners, "cam1", credential), true);
  auto settings = config::settings_snapshot(state->config);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->device_owners.at("cam1"), auth::owner_token_digest(credential));
}

TEST_F(StateFiles, RestartWithMdnsOffLeavesTheSlotEmpty) {
  set_mdns(false);
  auto state = build();
  // Fills the slot first, so that finding it empty later is the work of the restart and not just
  // how the state began.
  advertise(*state);
  LogCapture capture;
  ASSERT_TRUE(restart_mdns_publisher(*state));
  EXPECT_FALSE(state->mdns_advertised());
  EXPECT_EQ(capture.with_message("mDNS was disabled in connection settings").size(), 1u);
  auto slot = state->mdns_publisher.lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->operator*().has_value());
}

TEST_F(StateFiles, BrokenSlotStopsTheRestart) {
  auto state = build();
  try {
    auto slot = state->mdns_publisher.lock();
    ASSERT_TRUE(slot);
    // The guard must still be in scope here: it is unwinding past a held lock that poisons the
    // mutex. The restart then has to return an error instead of replacing the publisher.
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto restarted = restart_mdns_publisher(*state);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message(), "mDNS publisher mutex poisoned");
}

TEST_F(StateFiles, SuccessfulConnectionsCountThroughTheState) {
  network::LocalNetwork n;
  network::AdapterCandidate c;
  c.id = c.name = "wlan0";
  // Differs from the id and name on purpose, so the history check shows which of the fields is
  // recorded.
  c.network_id = "net-b";
  c.ip = {192, 168, 1, 20};
  c.netmask = {255, 255, 255, 0};
  n.adapters = {c};
  auto state = build(n);
  sockaddr_in client{};
  client.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.1.77", &client.sin_addr);
  record_successful_connection(*state, reinterpret_cast<const sockaddr*>(&client));
  auto settings = config::settings_snapshot(state->config);
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->network.connection_history.size(), 1u);
  EXPECT_EQ(settings->network.connection_history[0].network_id, "net-b");
  ASSERT_TRUE(config::flush_settings(state->config));  // what a clean exit does
  std::ifstream file(dir_ / "settings.json");
  // Parsed afresh from the file rather than asked of the store, so it proves that the history
  // reached the disk.
  auto stored = records::read_app_config(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->network.connection_history.at(0).network_id, "net-b");
}

}  // namespace
}  // namespace velto::state
