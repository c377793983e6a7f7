// The LAN IPv4 candidates of the network detection as the dashboard
// script's adapter list: every candidate, chosen or not.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "network/local_network.hpp"

namespace velto::dashboard {

// One object per candidate, in order, with the members id, ip, kind, name,
// netmask, network_id, traffic_bytes and wifi_sharing.
std::vector<json::Value> adapter_candidates_json(std::span<const network::AdapterCandidate> adapters);

// The list as one compact JSON array for a script element: every "<" is
// written \u003c, so no name can close the element.
std::string adapter_list_script(std::span<const network::AdapterCandidate> adapters);

// Compact JSON text with every "<" as \u003c (only ever inside a string).
std::string script_safe_json(std::string json);

}  // namespace velto::dashboard
