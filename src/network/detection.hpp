// Network detection over a replaceable view of the system, so that it can be
// run against chosen adapters and names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "network/local_network.hpp"
#include "platform/adapters.hpp"
#include "platform/network_manager.hpp"

namespace velto::network {

// What detection reads, in the order it reads it.
struct SystemView {
  std::function<Result<std::string>()> host_name;
  // The fully qualified name for the raw host name; none when unknown.
  std::function<std::optional<std::string>(const std::string& host)> fully_qualified_name;
  // None when NetworkManager does not answer: network ids are then the
  // interface names and no adapter is marked as sharing.
  std::function<std::optional<std::vector<platform::ActiveConnection>>()> active_connections;
  std::function<Result<std::vector<platform::SystemAdapter>>()> adapters;
};

// gethostname(), getaddrinfo(AI_CANONNAME) with a bounded wait, NetworkManager
// over the system D-Bus, getifaddrs() with netlink and /sys/class/net.
SystemView linux_system_view();

Result<LocalNetwork> detect_network(const SystemView& system);

// The mDNS host name for a host name: trailing dots and ".local" suffixes
// (any letter case) removed, then ".local" appended; none when nothing is left.
std::optional<std::string> mdns_hostname_for(std::string_view hostname);

// The fully qualified name when it is a valid DNS name other than the host
// name itself, trimmed, without trailing dots and lower-cased.
std::optional<std::string> validated_fqdn(std::string_view fqdn, std::string_view hostname);

}  // namespace velto::network
