// Saving the connection settings restarts the mDNS advertisement, as a
// browser on the LAN sees it: a real avahi-daemon on a private system bus,
// inside namespaces of the test's own (only lo and a bridge of its own).
#include <gtest/gtest.h>

#include "api/api_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/mdns_browse.hpp"
#include "support/namespace_harness.hpp"

namespace velto::api::testing {
namespace {

using velto::test::LogCapture;
using namespace std::chrono_literals;

network::LocalNetwork bridge_network() {
  network::LocalNetwork n;
  n.hostname = "Studio-PC";
  n.mdns_hostname = "Studio-PC.local";
  network::AdapterCandidate c;
  c.id = c.name = c.network_id = "br0";
  c.ip = {192, 168, 77, 1};
  c.netmask = {255, 255, 255, 0};
  n.adapters = {c};
  n.ipv4_addresses = {c.ip};
  return n;
}

// The Velto services resolved on br0, as "host:port".
std::vector<std::string> advertised() {
  // Each resolved service is kept as its own entry, so a doubled advertisement makes the list
  // longer than the expected single entry.
  std::vector<std::string> out;
  for (const auto& s : velto::testing::browse_resolved("_https._tcp", "br0"))
    if (s.instance == "Velto") out.push_back(s.host + ":" + s.port);
  return out;
}

// Tells presence only, for the steps where the service is withdrawn and no host or port is left to
// compare.
bool listed() { return velto::testing::browse_lists("_https._tcp", "br0", "Velto"); }

class NetworkSettingsInNamespace : public ApiTest {
 protected:
  // The skip returns before anything is created. After that the order counts: the bridge, then the
  // bus, then the daemon that uses both.
  void SetUp() override {
    if (!velto::testing::namespaces_ready()) GTEST_SKIP() << "network namespaces are not permitted here";
    ApiTest::SetUp();
    ASSERT_TRUE(velto::testing::add_bridge("br0", "192.168.77.1/24"));
    bus_.emplace();
    ASSERT_TRUE(bus_->ready());
    avahi_.emplace();
    ASSERT_TRUE(avahi_->ready());
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too, and then there is nothing to take down.
    if (!velto::testing::namespaces_ready()) return;
    ApiTest::TearDown();  // the state and its advertisement go before the daemon
    avahi_.reset();
    bus_.reset();
    velto::testing::remove_link("br0");
  }

  Reply save(const std::string& body, const std::string& cookie) {
    return post("/api/network-settings", body, {cookie});
  }

  // Optional, so that nothing is started before the namespace check and TearDown can end the
  // daemon ahead of its bus.
  std::optional<velto::testing::SystemBus> bus_;
  std::optional<velto::testing::AvahiDaemon> avahi_;
};

TEST_F(NetworkSettingsInNamespace, SavedSettingsRestartTheAdvertisement) {
  start(bridge_network());
  ASSERT_TRUE(state::restart_mdns_publisher(*state_));  // what start-up does
  const std::vector<std::string> velto_on_br0{"Studio-PC.local:46393"};
  ASSERT_TRUE(velto::testing::wait_until([&] { return advertised() == velto_on_br0; }, 20s));
  std::string admin = set_up_admin();

  {
    SCOPED_TRACE("refused changes restart nothing");
    LogCapture log;
    // Valid administrator, refused body: it is the two switches off together that give 400, since
    // a later step saves ipv4_enabled false with mDNS on.
    EXPECT_EQ(save(R"({"mdns_enabled":false,"ipv4_enabled":false})", admin).status, 400);
    EXPECT_EQ(save(R"({"mdns_enabled":false,"ipv4_enabled":true})", "Cookie: velto_admin=forged").status, 401);
    EXPECT_EQ(log.with_message("mDNS service registered").size(), 0u);
    EXPECT_EQ(log.with_message("mDNS was disabled in connection settings").size(), 0u);
    EXPECT_TRUE(listed());
  }
  {
    SCOPED_TRACE("mDNS turned off: withdrawn");
    LogCapture log;
    ASSERT_EQ(save(R"({"mdns_enabled":false,"ipv4_enabled":true})", admin).status, 204);
    EXPECT_EQ(log.with_message("mDNS was disabled in connection settings").size(), 1u);
    EXPECT_TRUE(velto::testing::wait_until([] { return !listed(); }, 20s));
  }
  {
    SCOPED_TRACE("an adapter list naming no detected adapter leaves nothing to advertise");
    LogCapture log;
    // bridge_network() knows only br0, so choosing eth7 filters out its one address.
    ASSERT_EQ(save(R"({"mdns_enabled":true,"ipv4_enabled":true,"adapter_ids":["eth7"]})", admin).status, 204);
    EXPECT_EQ(log.with_message("mDNS was skipped because no LAN IPv4 address was detected").size(), 1u);
    EXPECT_EQ(log.with_message("mDNS service registered").size(), 0u);
    // Needs no waiting, as the step before already waited for the withdrawal.
    EXPECT_FALSE(listed());
  }
  {
    SCOPED_TRACE("back on the chosen adapter, once");
    LogCapture log;
    ASSERT_EQ(save(R"({"mdns_enabled":true,"ipv4_enabled":false,"adapter_ids":["br0"]})", admin).status, 204);
    EXPECT_EQ(log.with_message("mDNS service registered").size(), 1u);
    EXPECT_TRUE(velto::testing::wait_until([&] { return advertised() == velto_on_br0; }, 20s));
  }
  {
    SCOPED_TRACE("saving again replaces the service instead of adding one");
    // An empty adapter list does not restrict the choice, unlike the list naming eth7, so br0 is
    // advertised again.
    ASSERT_EQ(save(R"({"mdns_enabled":true,"ipv4_enabled":true,"adapter_ids":[]})", admin).status, 204);
    EXPECT_TRUE(velto::testing::wait_until([&] { return advertised() == velto_on_br0; }, 20s));
    // Browses once more after the wait, which the earlier advertisement could already have
    // satisfied; a second service would show as an extra entry.
    EXPECT_EQ(advertised(), velto_on_br0);
  }
}

}  // namespace
}  // namespace velto::api::testing

int main(int argc, char** argv) { return velto::testing::namespace_main(argc, argv); }
