// Restarting the advertisement through the shared state, with a real
// avahi-daemon inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <sstream>

#include "support/log_capture.hpp"
#include "support/namespace_harness.hpp"
#include "state/app_state.hpp"
#include "state/state_fixture.hpp"

namespace velto::state {
namespace {

using velto::test::LogCapture;
using velto::testing::run;
using namespace std::chrono_literals;

// The Velto entries avahi-browse lists on br0, with their ports.
std::vector<std::string> advertised_ports() {
  // With -r avahi-browse resolves each service and with -p it prints one line per entry, fields
  // parted by semicolons: =;br0;IPv4;Velto;_https._tcp;local;host;address;port;txt. Counted from
  // zero the port is field 8.
  std::string out;
  run({"timeout", "10", "avahi-browse", "-rpkt", "_https._tcp"}, &out);
  std::vector<std::string> ports;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ';');) f.push_back(x);
    // Only "=" lines carry a resolved address and port; the "+" lines are shorter, and the size
    // check keeps f[8] in range. Fixing interface and protocol stops the same service from
    // counting once more for IPv6.
    if (f.size() >= 9 && f[0] == "=" && f[1] == "br0" && f[2] == "IPv4" && f[3] == "Velto")
      ports.push_back(f[8]);
  }
  return ports;
}

bool listed() {
  std::string out;
  run({"timeout", "10", "avahi-browse", "-pkt", "_https._tcp"}, &out);
  // Without -r an entry counts as soon as it is announced, resolved or not. That makes this the
  // stricter question when a test waits for the service to disappear.
  return out.find("+;br0;IPv4;Velto;") != std::string::npos;
}

bool slot_holds_publisher(AppState& state) {
  // The lock can be refused, so the guard is tested before the optional publisher behind it is
  // looked at.
  auto slot = state.mdns_publisher.lock();
  return slot && slot->operator*().has_value();
}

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

class StateInNamespace : public testing::StateFiles {
 protected:
  // The order matters: the bridge exists before avahi-daemon looks for interfaces, and the bus is
  // ready before the daemon that registers on it.
  void SetUp() override {
    if (!velto::testing::namespaces_ready()) GTEST_SKIP() << "network namespaces are not permitted here";
    StateFiles::SetUp();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "link", "add", "br0", "type", "bridge"},
          {"ip", "link", "set", "br0", "up", "multicast", "on"},
          {"ip", "addr", "add", "192.168.77.1/24", "dev", "br0"}})
      ASSERT_EQ(run(command), 0);
    bus_.emplace();
    ASSERT_TRUE(bus_->ready());
    avahi_.emplace();
    ASSERT_TRUE(avahi_->ready());
  }
  void TearDown() override {
    avahi_.reset();
    bus_.reset();
    // gtest calls TearDown after a skipped SetUp too, and then there is neither a bridge nor a
    // directory to remove. Deleting br0 lets the next test's "ip link add" succeed.
    if (velto::testing::namespaces_ready()) {
      run({"ip", "link", "del", "br0"});
      StateFiles::TearDown();
    }
  }

  // Optional, so that a test can stop and start the daemon midway. The bus is declared first and
  // therefore outlives the daemon on destruction as well.
  std::optional<velto::testing::SystemBus> bus_;
  std::optional<velto::testing::AvahiDaemon> avahi_;
};

TEST_F(StateInNamespace, RestartFollowsTheConnectionSettings) {
  auto state = build(bridge_network(), 50443);
  ASSERT_TRUE(restart_mdns_publisher(*state));
  EXPECT_TRUE(slot_holds_publisher(*state));
  EXPECT_TRUE(state->mdns_advertised());
  // The whole list is compared, so a second entry fails as surely as a wrong port. 50443 is the
  // port passed to build, not the fixture's default.
  ASSERT_TRUE(velto::testing::wait_until([] { return advertised_ports() == std::vector<std::string>{"50443"}; }, 20s));

  // This changes only the stored setting; the publisher goes when the restart reads it. Switching
  // off is a success, not an error, hence the ASSERT_TRUE on the restart.
  set_mdns(false);
  ASSERT_TRUE(restart_mdns_publisher(*state));
  EXPECT_FALSE(slot_holds_publisher(*state));
  EXPECT_FALSE(state->mdns_advertised());
  EXPECT_TRUE(velto::testing::wait_until([] { return !listed(); }, 20s));

  // Two saves in quick succession leave the one registered last.
  set_mdns(true);
  ASSERT_TRUE(restart_mdns_publisher(*state));
  ASSERT_TRUE(restart_mdns_publisher(*state));
  EXPECT_TRUE(slot_holds_publisher(*state));
  EXPECT_TRUE(state->mdns_advertised());
  EXPECT_TRUE(velto::testing::wait_until([] { return advertised_ports() == std::vector<std::string>{"50443"}; }, 20s));
}

// The state says what the daemon last said: probed and held, then gone
// when avahi-daemon stops, until the next restart of the publisher.
TEST_F(StateInNamespace, TheAdvertisedStateFollowsTheDaemon) {
  auto state = build(bridge_network());
  ASSERT_TRUE(restart_mdns_publisher(*state));
  EXPECT_TRUE(state->wait_mdns_settled(10s)) << "the name was probed and is ours";
  EXPECT_TRUE(state->mdns_advertised());

  // Capturing starts before the daemon stops, so that the warning logged on its loss cannot be
  // missed.
  LogCapture capture;
  avahi_.reset();
  ASSERT_TRUE(velto::testing::wait_until([&] { return !state->mdns_advertised(); }, 10s));
  auto failed = capture.with_message("mDNS service failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  EXPECT_EQ(LogCapture::field(failed[0], "service"), "Velto._https._tcp.local.");
  EXPECT_FALSE(state->wait_mdns_settled(1s));

  // Saving the connection settings again registers anew.
  avahi_.emplace();
  ASSERT_TRUE(avahi_->ready());
  ASSERT_TRUE(restart_mdns_publisher(*state));
  EXPECT_TRUE(state->wait_mdns_settled(10s));
  EXPECT_TRUE(state->mdns_advertised());
}

TEST_F(StateInNamespace, ReleasingTheLastReferenceWithdrawsTheService) {
  auto state = build(bridge_network());
  ASSERT_TRUE(restart_mdns_publisher(*state));
  ASSERT_TRUE(velto::testing::wait_until([] { return listed(); }, 20s));
  // A weak pointer does not keep the state alive. If something inside the state, such as the
  // publisher, held a shared reference back to it, watcher would not expire after the reset.
  std::weak_ptr<AppState> watcher = state;
  state.reset();
  EXPECT_TRUE(watcher.expired());
  EXPECT_TRUE(velto::testing::wait_until([] { return !listed(); }, 20s));
}

}  // namespace
}  // namespace velto::state

int main(int argc, char** argv) { return velto::testing::namespace_main(argc, argv); }
