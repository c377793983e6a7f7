/*
 * Checks how a list of adapter ids narrows a network to the addresses in use. The tests build a
 * LocalNetwork from candidate(), pass it with ids to select_adapters and compare the addresses
 * taken from the result. The network sets the order and the ids only filter, while an empty list
 * lets every candidate through.
 */
#include "network/adapter_selection.hpp"

#include <gtest/gtest.h>

namespace velto::network {
namespace {

AdapterCandidate candidate(std::string id, Ipv4Address ip) {
  AdapterCandidate c;
  c.id = id;
  c.name = id;
  c.network_id = id;
  c.ip = ip;
  return c;
}

LocalNetwork sample() {
  LocalNetwork n;
  n.adapters = {candidate("eth0", {10, 0, 0, 5}), candidate("wlan0", {192, 168, 1, 20}),
                candidate("wlan0", {192, 168, 1, 21}), candidate("wg0", {10, 8, 0, 2})};
  for (const auto& c : n.adapters) n.ipv4_addresses.push_back(c.ip);
  return n;
}

// The selection refers into n.adapters, so n must stay alive until the addresses are taken out.
std::vector<Ipv4Address> selected(const LocalNetwork& n, std::vector<std::string> ids) {
  return adapter_ipv4_addresses(select_adapters(n, ids));
}

TEST(AdapterSelection, EmptyListSelectsEveryCandidateInOrder) {
  LocalNetwork n = sample();
  EXPECT_EQ(selected(n, {}), n.ipv4_addresses);
}

TEST(AdapterSelection, ListedIdsSelectAllTheirAddressesInNetworkOrder) {
  LocalNetwork n = sample();
  // wg0 is asked for first but comes last, as in sample().
  EXPECT_EQ(selected(n, {"wg0", "wlan0"}),
            (std::vector<Ipv4Address>{{192, 168, 1, 20}, {192, 168, 1, 21}, {10, 8, 0, 2}}));
  auto selection = select_adapters(n, {"eth0"});
  ASSERT_EQ(selection.size(), 1u);
  EXPECT_EQ(&selection[0].get(), &n.adapters[0]);  // a reference, not a copy
}

TEST(AdapterSelection, IdsMatchExactlyOrNotAtAll) {
  LocalNetwork n = sample();
  EXPECT_TRUE(selected(n, {"WLAN0", "eth", "missing"}).empty());
  EXPECT_EQ(selected(n, {"ETH0", "eth0"}), (std::vector<Ipv4Address>{{10, 0, 0, 5}}));
}

TEST(AdapterSelection, DuplicateAddressesStay) {
  LocalNetwork n;
  n.adapters = {candidate("a", {10, 0, 0, 1}), candidate("b", {10, 0, 0, 1})};
  EXPECT_EQ(selected(n, {}), (std::vector<Ipv4Address>{{10, 0, 0, 1}, {10, 0, 0, 1}}));
}

}  // namespace
}  // namespace velto::network
