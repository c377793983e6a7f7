/*
 * Narrows the detected candidates to the chosen interfaces, then reads off their addresses, so an
 * interface with two addresses yields two entries.
 */
#include "network/adapter_selection.hpp"

#include <algorithm>

namespace velto::network {

AdapterSelection select_adapters(const LocalNetwork& network,
                                 const std::vector<std::string>& adapter_ids) {
  AdapterSelection selection;
  // Bound by reference: std::cref to a loop copy would dangle once the iteration ends.
  for (const auto& candidate : network.adapters) {
    if (adapter_ids.empty() ||
        std::find(adapter_ids.begin(), adapter_ids.end(), candidate.id) != adapter_ids.end())
      selection.push_back(std::cref(candidate));
  }
  return selection;
}

std::vector<Ipv4Address> adapter_ipv4_addresses(AdapterSelection selection) {
  std::vector<Ipv4Address> out;
  out.reserve(selection.size());
  for (const AdapterCandidate& candidate : selection) out.push_back(candidate.ip);
  return out;
}

}  // namespace velto::network
