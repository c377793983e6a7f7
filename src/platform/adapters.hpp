// The IPv4 network adapters of this machine: getifaddrs() for interfaces,
// their flags and addresses, rtnetlink address flags for the
// duplicate-address state, sysfs (/sys/class/net/<if>) for the interface
// type and traffic counters.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velto::platform {

// What the interface is, from sysfs:
//   type 1 (ARPHRD_ETHER) with wireless/ or phy80211 -> wireless
//   type 1 with a device link (real hardware)          -> ethernet
//   type 801..803 (ARPHRD_IEEE80211*)                  -> wireless
//   type 512 (ARPHRD_PPP)                              -> ppp
//   type 65534 (ARPHRD_NONE: tun, wireguard), 768/769 (ipip, ip6tnl),
//   776 (sit), 778 (gre), 823 (ip6gre)                 -> tunnel
//   anything else, type 1 without a device included
//   (veth, bridge, docker0, ...)                       -> other
enum class InterfaceType { ethernet, wireless, ppp, tunnel, other };

// The duplicate-address state of an address, numbered as it is logged.
// From the rtnetlink address flags: IFA_F_TENTATIVE -> tentative,
// IFA_F_DADFAILED -> duplicate, IFA_F_DEPRECATED -> deprecated, none of
// these -> preferred. An address the netlink dump does not show (it went
// away meanwhile, or the dump failed) counts as preferred: the kernel does
// no IPv4 duplicate-address detection of its own.
enum class DadState : int { tentative = 1, duplicate = 2, deprecated = 3, preferred = 4 };

// /sys/class/net/<if>: the type and the counters statistics/{rx,tx}_bytes.
struct InterfaceRow {
  InterfaceType type = InterfaceType::other;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

struct InterfaceAddress {
  std::array<std::uint8_t, 4> ip{};
  unsigned prefix_length = 0;  // from the netmask
  DadState dad_state = DadState::preferred;
};

struct SystemAdapter {
  std::string name;                         // interface name, as the kernel holds it
  std::optional<InterfaceRow> row;          // none when sysfs has no readable entry
  std::vector<InterfaceAddress> addresses;  // IPv4 only, in getifaddrs() order
  // IFF_UP and IFF_RUNNING: a down interface keeps its static addresses, and
  // one without carrier is up but reaches no one.
  bool up = true;
  bool running = true;
};

// Every interface holding an IPv4 address, in the order getifaddrs() first
// names it. An address under an alias label ("eth0:1") belongs to its
// interface ("eth0"). Fails only when getifaddrs() fails:
// "getifaddrs failed: {system error}".
Result<std::vector<SystemAdapter>> list_ipv4_adapters(
    const std::filesystem::path& sysfs_net = "/sys/class/net");

// One interface's sysfs entry; none when its type or counters cannot be read.
std::optional<InterfaceRow> read_interface_row(const std::filesystem::path& sysfs_net,
                                               std::string_view name);

DadState dad_state_from_flags(std::uint32_t ifa_flags);

}  // namespace velto::platform
