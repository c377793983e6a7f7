// Network detection against real interfaces with chosen addresses, made in
// a network namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "network/local_network.hpp"
#include "platform/adapters.hpp"
#include "platform/host_names.hpp"
#include "support/log_capture.hpp"
#include "support/namespace_harness.hpp"

namespace velto::network {
namespace {

using velto::test::LogCapture;
using testing::run;

// Adds up the bytes received and sent that the kernel has counted for an interface. Both sums
// start at zero, so a counter file that cannot be opened adds nothing.
std::uint64_t sysfs_traffic(const std::string& name) {
  std::uint64_t rx = 0, tx = 0;
  std::ifstream("/sys/class/net/" + name + "/statistics/rx_bytes") >> rx;
  std::ifstream("/sys/class/net/" + name + "/statistics/tx_bytes") >> tx;
  return rx + tx;
}

// The kernel refuses to read the carrier file of an interface that is down, which leaves value
// empty, so "down", "gone" and "no carrier" all come back as false.
bool has_carrier(const std::string& name) {
  std::string value;
  std::ifstream("/sys/class/net/" + name + "/carrier") >> value;
  return value == "1";
}

// Holds a tun device open, as a VPN client does: only then has it carrier.
int attach_tun(const char* name) {
  // Close-on-exec keeps the descriptor out of programs started later. A copy living on in a child
  // would hold the carrier up after the test closes its own.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request was zeroed above and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated however long it is.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  // The name picks the existing tun device, so the flags have to agree with the mode it was
  // created in.
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to keep it open for as long as the device needs
  // carrier.
  return fd;
}

// Builds one fixed set of interfaces before each test and removes it afterwards, so the tests may
// change carrier without disturbing one another.
class DetectionInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::namespaces_ready()) GTEST_SKIP() << "network namespaces are not permitted here";
    // Order matters: a link has to exist before it gets addresses or a master. A veth end has
    // carrier only while both ends are up, so lan0 and lan1 are both raised, while idle1 stays
    // down to leave idle0 up without carrier. The addresses on lan1 are there to be rejected, one
    // for its range and one for its spent preferred lifetime.
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "add", "docker0", "type", "bridge"},
        {"ip", "addr", "add", "172.17.0.1/16", "dev", "docker0"},
        // A bridge has carrier once one of its ports has.
        {"ip", "link", "add", "port0", "type", "veth", "peer", "name", "port1"},
        {"ip", "link", "set", "port0", "master", "docker0"},
        // Left down: its address stays, but no phone can reach it.
        {"ip", "link", "add", "off0", "type", "veth", "peer", "name", "off1"},
        {"ip", "addr", "add", "192.168.77.7/24", "dev", "off0"},
        // Up without carrier: a cable with nothing at its other end.
        {"ip", "link", "add", "idle0", "type", "veth", "peer", "name", "idle1"},
        {"ip", "addr", "add", "192.168.78.1/24", "dev", "idle0"},
        {"ip", "link", "set", "idle0", "up"},
        {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
        {"ip", "addr", "add", "192.168.1.20/24", "dev", "lan0"},
        {"ip", "addr", "add", "169.254.3.4/16", "dev", "lan0"},
        {"ip", "addr", "add", "10.0.0.10/8", "dev", "lan0"},
        {"ip", "addr", "add", "10.0.0.9/8", "dev", "lan0"},
        {"ip", "addr", "add", "192.168.9.9/24", "dev", "lan0", "label", "lan0:1"},
        {"ip", "addr", "add", "100.64.0.1/10", "dev", "lan1"},
        {"ip", "addr", "add", "192.168.50.2/24", "dev", "lan1", "valid_lft", "forever",
         "preferred_lft", "0"},
        {"ip", "tuntap", "add", "dev", "edge0", "mode", "tun"},
        {"ip", "addr", "add", "10.8.0.2/24", "dev", "edge0"},
        {"ip", "link", "set", "edge0", "up"},
        {"ip", "link", "set", "port0", "up"},
        {"ip", "link", "set", "port1", "up"},
        {"ip", "link", "set", "docker0", "up"},
        {"ip", "link", "set", "lan0", "up"},
        {"ip", "link", "set", "lan1", "up"},
    };
    for (const auto& command : commands) {
      // A failed command ends SetUp at once, and the test body is then not run on half a network.
      // The message prints words 1 to 3, so every command needs at least four.
      ASSERT_EQ(run(command), 0) << command[1] << " " << command[2] << " " << command[3];
    }
    tun_ = attach_tun("edge0");
    ASSERT_GE(tun_, 0) << std::strerror(errno);
    // Carrier follows a link change with some delay, so it is polled for up to five seconds per
    // interface. Detecting earlier could reject an address as not running.
    for (const char* name : {"docker0", "edge0", "lan0", "lan1"})
      ASSERT_TRUE(testing::wait_until([&] { return has_carrier(name); }, std::chrono::seconds(5))) << name;
    ASSERT_FALSE(has_carrier("idle0"));
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped SetUp too, and then there is nothing to remove.
    if (!testing::namespaces_ready()) return;
    if (tun_ >= 0) close(tun_);
    // Deleting one end of a veth pair deletes its peer, so port1, off1, idle1 and lan1 need no
    // command. Exit codes are ignored because a SetUp that stopped early leaves some links
    // uncreated.
    for (const char* name : {"docker0", "port0", "off0", "idle0", "lan0", "edge0"}) run({"ip", "link", "del", name});
  }

  // Descriptor that gives edge0 its carrier; -1 while none is held.
  int tun_ = -1;
};

TEST_F(DetectionInNamespace, FindsEveryPrivateAddressOfEveryInterface) {
  // The counters may move while the test runs, so the expected traffic is a range between this
  // reading and a later one, not a fixed number.
  std::uint64_t before = sysfs_traffic("lan0");
  LogCapture capture;
  auto result = detect_network();
  ASSERT_TRUE(result) << result.error().to_string();
  const LocalNetwork& network = *result;

  struct Want {
    const char* id;
    const char* ip;
    Ipv4Address netmask;
    AdapterKind kind;
  };
  const Want want[] = {
      {"docker0", "172.17.0.1", {255, 255, 0, 0}, AdapterKind::internal},
      {"edge0", "10.8.0.2", {255, 255, 255, 0}, AdapterKind::vpn},  // tun: a tunnel by type
      {"lan0", "10.0.0.9", {255, 0, 0, 0}, AdapterKind::physical},
      {"lan0", "10.0.0.10", {255, 0, 0, 0}, AdapterKind::physical},
      {"lan0", "192.168.1.20", {255, 255, 255, 0}, AdapterKind::physical},
      {"lan0", "192.168.9.9", {255, 255, 255, 0}, AdapterKind::physical},  // alias label
  };
  // Has to be an ASSERT, as the loop and the traffic check below index by these positions.
  ASSERT_EQ(network.adapters.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const AdapterCandidate& c = network.adapters[i];
    SCOPED_TRACE(c.id + " " + format_ipv4(c.ip));
    EXPECT_EQ(c.id, want[i].id);
    EXPECT_EQ(c.name, want[i].id);
    EXPECT_EQ(format_ipv4(c.ip), want[i].ip);
    EXPECT_EQ(c.netmask, want[i].netmask);
    EXPECT_EQ(c.kind, want[i].kind);
    EXPECT_EQ(c.network_id, c.id);  // no NetworkManager on this bus-less machine
    EXPECT_FALSE(c.wifi_sharing);
    // The plain address list runs parallel to the adapters, index for index.
    EXPECT_EQ(network.ipv4_addresses[i], c.ip);
  }
  // Index 2 is the first lan0 row, after docker0 and edge0.
  EXPECT_GE(network.adapters[2].traffic_bytes, before);
  EXPECT_LE(network.adapters[2].traffic_bytes, sysfs_traffic("lan0"));

  std::map<std::string, std::pair<std::string, std::string>> reasons;  // ip -> reason, dad_state
  for (const auto& e : capture.with_message("network IPv4 evaluated"))
    reasons[*LogCapture::field(e, "ip")] = {*LogCapture::field(e, "reason"),
                                            *LogCapture::field(e, "dad_state")};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(reasons["127.0.0.1"], P("ipv4-not-private-lan", "4"));
  EXPECT_EQ(reasons["169.254.3.4"], P("ipv4-link-local", "4"));
  EXPECT_EQ(reasons["100.64.0.1"], P("ipv4-not-private-lan", "4"));
  EXPECT_EQ(reasons["192.168.50.2"], P("dad-state-not-preferred", "3"));  // deprecated
  EXPECT_EQ(reasons["192.168.9.9"], P("accepted", "4"));
  // The address itself is still in state 4, so this reason comes from the interface alone.
  EXPECT_EQ(reasons["192.168.77.7"], P("interface-down", "4"));
  EXPECT_EQ(reasons["192.168.78.1"], P("interface-not-running", "4"));
  // One for loopback, docker0, off0, idle0 and edge0 each, five on lan0 and two on lan1 make 12.
  // Rejected addresses are logged as well.
  EXPECT_EQ(reasons.size(), 12u);
}

TEST_F(DetectionInNamespace, InterfaceFlagsComeWithTheAddresses) {
  auto adapters = platform::list_ipv4_adapters();
  ASSERT_TRUE(adapters) << adapters.error().to_string();
  std::map<std::string, std::pair<bool, bool>> flags;  // name -> up, running
  for (const auto& a : *adapters) flags[a.name] = {a.up, a.running};
  using F = std::pair<bool, bool>;
  EXPECT_EQ(flags["lan0"], F(true, true));  // its alias label "lan0:1" too: one entry
  EXPECT_EQ(flags["edge0"], F(true, true));
  EXPECT_EQ(flags["off0"], F(false, false));
  EXPECT_EQ(flags["idle0"], F(true, false));
  // Uses count because operator[] would insert the missing name.
  EXPECT_EQ(flags.count("lan0:1"), 0u);

  // The tun device without its client loses its carrier, and its address.
  close(std::exchange(tun_, -1));
  // Closing the descriptor drops the carrier but leaves the device itself, which TearDown deletes.
  // With tun_ back at -1 the descriptor is not closed twice.
  ASSERT_TRUE(testing::wait_until([] { return !has_carrier("edge0"); }, std::chrono::seconds(5)));
  auto result = detect_network();
  ASSERT_TRUE(result);
  for (const auto& c : result->adapters) EXPECT_NE(c.id, "edge0");
}

TEST_F(DetectionInNamespace, HostNamesComeFromTheKernelAndTheResolver) {
  // The length counts the 14 characters without a terminator. The dotted name shows that only its
  // first label becomes the host name.
  ASSERT_EQ(sethostname("Studio-PC.corp", 14), 0);
  ASSERT_TRUE(testing::mount_file_over(
      "/etc/hosts", "127.0.0.1 localhost\n192.168.1.20 studio-pc.corp.example Studio-PC\n"));

  EXPECT_EQ(platform::physical_host_name(), "Studio-PC");
  auto result = detect_network();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->hostname, "Studio-PC");
  EXPECT_EQ(result->mdns_hostname, "Studio-PC.local");
  EXPECT_EQ(result->fqdn, "studio-pc.corp.example");

  // A name the resolver does not know has no fully qualified form.
  ASSERT_EQ(sethostname("lonely", 6), 0);
  // The replaced hosts file has no line for this name, and that alone must not make detection
  // fail.
  result = detect_network();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->hostname, "lonely");
  EXPECT_EQ(result->fqdn, std::nullopt);
}

TEST_F(DetectionInNamespace, InterfaceThatVanishesKeepsItsAddressesWithoutARow) {
  // The sysfs entry of an interface read after it went away.
  EXPECT_FALSE(platform::read_interface_row("/sys/class/net", "gone0"));
  // Pointing the sysfs root at a missing directory takes away every row, while names and addresses
  // come from another source and survive.
  auto adapters = platform::list_ipv4_adapters("/nonexistent");
  ASSERT_TRUE(adapters);
  for (const auto& a : *adapters) EXPECT_FALSE(a.row) << a.name;
  auto lan0 = std::find_if(adapters->begin(), adapters->end(),
                           [](const auto& a) { return a.name == "lan0"; });
  ASSERT_NE(lan0, adapters->end());
  // This level does not filter: the link-local address and the one with the alias label count
  // among the five.
  EXPECT_EQ(lan0->addresses.size(), 5u);
}

}  // namespace
}  // namespace velto::network

// The harness supplies the entry point, so this program must not also link a stock gtest main.
int main(int argc, char** argv) { return velto::testing::namespace_main(argc, argv); }
