// The adapters chosen in the connection settings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "network/local_network.hpp"

namespace velto::network {

// References into a LocalNetwork; valid while it lives.
using AdapterSelection = std::vector<std::reference_wrapper<const AdapterCandidate>>;

// Every candidate whose id is one of `adapter_ids` (exact bytes), in the
// network's order; every candidate when the list is empty.
AdapterSelection select_adapters(const LocalNetwork& network,
                                 const std::vector<std::string>& adapter_ids);

// The ip of each selected candidate, in order, duplicates kept.
std::vector<Ipv4Address> adapter_ipv4_addresses(AdapterSelection selection);

}  // namespace velto::network
