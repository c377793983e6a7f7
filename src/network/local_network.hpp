// The start-up view of this machine on the LAN: host names and every private
// IPv4 address of every adapter that is up and running.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velto::network {

using Ipv4Address = std::array<std::uint8_t, 4>;  // octets in network order

std::string format_ipv4(const Ipv4Address& ip);  // dotted decimal

enum class AdapterKind { physical, vpn, internal };

std::string_view adapter_kind_text(AdapterKind kind);  // "physical", "vpn", "internal"

// One private LAN IPv4 address of one adapter.
struct AdapterCandidate {
  std::string id;          // the interface name (what settings' adapter_ids hold)
  std::string network_id;  // UUID of the interface's active NetworkManager connection, else id
  std::string name;        // the interface name again: Linux has no separate display name
  std::uint64_t traffic_bytes = 0;  // rx + tx bytes, saturating; 0 without sysfs counters
  Ipv4Address ip{};
  Ipv4Address netmask{};
  bool wifi_sharing = false;  // its active connection shares this machine's connection
  AdapterKind kind = AdapterKind::physical;

  friend bool operator==(const AdapterCandidate&, const AdapterCandidate&) = default;
};

struct LocalNetwork {
  std::string hostname;                     // host label, white space trimmed; may be empty
  std::vector<Ipv4Address> ipv4_addresses;  // the ip of every adapter candidate, in order
  std::vector<AdapterCandidate> adapters;   // sorted by name, then ip
  std::optional<std::string> fqdn;          // lower case, only when it passes validation
  std::optional<std::string> mdns_hostname;  // "{hostname without .local}.local"

  friend bool operator==(const LocalNetwork&, const LocalNetwork&) = default;
};

// Reads this machine's host names and adapters (see detection.hpp for what
// it reads and how to read something else). Blocks for the system queries;
// logs one "network IPv4 evaluated" event per IPv4 address.
// Fails with "hostname lookup failed" or "getifaddrs failed: {error}".
Result<LocalNetwork> detect_network();

// The adapter kind its name suggests, for adapters whose type does not tell.
AdapterKind classify_adapter_name(std::string_view name);

}  // namespace velto::network
