// Settings and profile files of their own per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "state/app_state.hpp"

namespace velto::state::testing {

namespace fs = std::filesystem;

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side apart. Clearing the directory
    // first removes what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("velto-state-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The directory has just been removed, so both loads must succeed with no file present.
    auto settings = config::load_settings_from(dir_ / "settings.json", {});
    ASSERT_TRUE(settings) << settings.error().to_string();
    config_ = settings->store;
    auto profiles = profile::load_profile_store(dir_ / "profiles.json");
    ASSERT_TRUE(profiles) << profiles.error().to_string();
    profiles_ = *profiles;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The state gets the fixture's own stores, which is why set_mdns still reaches it after the
  // build.
  std::shared_ptr<AppState> build(network::LocalNetwork network = {}, std::uint16_t https_port = 46393) {
    return build_app_state(std::move(network), cert::CertificateBundle{dir_, "ca", "cert", "key"},
                           profiles_, config_, 46392, https_port);
  }

  // As if the service had been registered: a publisher without a responder,
  // whose advertisement the test may mark lost.
  static std::shared_ptr<mdns::Advertisement> advertise(AppState& state) {
    auto advertisement = std::make_shared<mdns::Advertisement>();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(replace_mdns_publisher(
        state, mdns::MdnsPublisher(mdns::instance_name + std::string("._https._tcp.local."), nullptr, advertisement)));
    EXPECT_TRUE(state.mdns_advertised());
    return advertisement;
  }

  void set_mdns(bool enabled) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(config::update_settings(config_, [&](records::AppConfig& c) {
      c.network.mdns_enabled = enabled;
      return config::Change::save;
    }));
  }

  fs::path dir_;
  config::ConfigStore config_;
  profile::ProfileStore profiles_;
};

}  // namespace velto::state::testing
