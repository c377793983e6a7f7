// What a browser on the test's own link sees of advertised services: the
// avahi daemon of the namespace (namespace_harness.hpp) asked through
// avahi-browse, and the bridge it sees them on.
#pragma once

#include <string>
#include <vector>

namespace velto::testing {

struct BrowsedService {
  std::string instance, type, domain, host, address, port, txt;
};

// `avahi-browse -rpkt <type>`: the entries resolved over IPv4 on `interface`
// to an IPv4 address.
std::vector<BrowsedService> browse_resolved(const std::string& type, const std::string& interface);

// Whether `avahi-browse -pkt <type>` (no resolving) lists `instance` on
// `interface` over IPv4.
bool browse_lists(const std::string& type, const std::string& interface, const std::string& instance);

// A bridge with no ports, up with multicast and holding `cidr`: a LAN
// interface that exists only inside the namespace. False when a step failed.
bool add_bridge(const std::string& name, const std::string& cidr);
void remove_link(const std::string& name);

}  // namespace velto::testing
